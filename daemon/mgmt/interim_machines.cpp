// Interim machine operations: nothing is done, and every command operation
// answers "not available on this machine". The appliance needs no scan
// targets, the guests do.
#include "daemon/mgmt/mdm_machines.h"

namespace {

constexpr int kNotAvailable = 3;

}  // namespace

void MachineLocal::ReportQuarantine() {}
int MachineLocal::Upload(const char *, const char *, const char *, const char *, const char *,
                         const char *, char *, size_t) {
  return kNotAvailable;
}
int MachineLocal::Scan(PListNode **, const mdm_command_t *, JsonUscanArgs *, int) {
  return kNotAvailable;
}
int MachineLocal::Update(PListNode **, const mdm_command_t *, u32) { return kNotAvailable; }
int MachineLocal::RollbackUpdate(PListNode **, const mdm_command_t *, i64) {
  return kNotAvailable;
}
int MachineLocal::ExportConfiguration(PListNode **, const mdm_command_t *) {
  return kNotAvailable;
}
int MachineLocal::SetPolicy(PListNode **, const mdm_command_t *, const void *, u32) {
  return kNotAvailable;
}
int MachineLocal::SetPolicies(PListNode **, const mdm_command_t *, const char *,
                              const MdmPolicyList &) {
  return kNotAvailable;
}
int MachineLocal::SetPolicyData(PListNode **, const mdm_command_t *, const char *, const void *,
                                u32) {
  return kNotAvailable;
}
void MachineLocal::AnnounceLog(const mdm_command_t *, int, const char *) {}
void MachineLocal::ReportStatus() {}
bool MachineLocal::RequiresTargets() { return false; }

void MachineVMWare::ReportQuarantine() {}
int MachineVMWare::Upload(const char *, const char *, const char *, const char *, const char *,
                          const char *, char *, size_t) {
  return kNotAvailable;
}
int MachineVMWare::Scan(PListNode **, const mdm_command_t *, JsonUscanArgs *, int) {
  return kNotAvailable;
}
int MachineVMWare::Update(PListNode **, const mdm_command_t *, u32) { return kNotAvailable; }
int MachineVMWare::RollbackUpdate(PListNode **, const mdm_command_t *, i64) {
  return kNotAvailable;
}
int MachineVMWare::ExportConfiguration(PListNode **, const mdm_command_t *) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicy(PListNode **, const mdm_command_t *, const void *, u32) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicies(PListNode **, const mdm_command_t *, const char *,
                               const MdmPolicyList &) {
  return kNotAvailable;
}
int MachineVMWare::SetPolicyData(PListNode **, const mdm_command_t *, const char *, const void *,
                                 u32) {
  return kNotAvailable;
}
void MachineVMWare::AnnounceLog(const mdm_command_t *, int, const char *) {}
void MachineVMWare::ReportStatus() {}
bool MachineVMWare::RequiresTargets() { return true; }
