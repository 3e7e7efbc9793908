// Interim quarantine operations of the machines: nothing is reported, and
// an upload answers "not available on this machine".
#include "daemon/mgmt/mdm_machines.h"

namespace {

constexpr int kNotAvailable = 3;

}  // namespace

void MachineLocal::ReportQuarantine() {}
int MachineLocal::Upload(const char *, const char *, const char *, const char *, const char *,
                         const char *, char *, size_t) {
  return kNotAvailable;
}

void MachineVMWare::ReportQuarantine() {}
int MachineVMWare::Upload(const char *, const char *, const char *, const char *, const char *,
                          const char *, char *, size_t) {
  return kNotAvailable;
}
