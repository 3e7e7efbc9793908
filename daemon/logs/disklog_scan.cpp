// The scan logs and a guest machine's logs: no broadcast, their own forward
// target, and the end-of-scan notice to the management agents and, for the
// scans of this machine, the summary to the owner's GUI clients.
#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/scanlog_summary.h"
#include "ipc/ipc_catalogue.h"
#include "platform/oom.h"
#include "platform/qor_path.h"

namespace {

// Handles logs whose records go to the plain log without a broadcast, for scans of this machine
// and for guest machines. Writing marks the log as having records, and a scan log's destructor
// uses that mark to decide whether to announce the end of the scan. The client id given at
// construction picks who is told and whether the summary goes out too.
constexpr u32 kScanLogId = 3;
constexpr u32 kDaemonSender = 0x2000120;
constexpr u32 kScanDecodeVariant = 3;

// Without a request queue nobody counts as connected, and the finished notice is dropped.
bool client_connected(u32 client_id) {
  CRQueue *queue = crqueue;
  return queue && queue->FindByAppId(client_id) != 0;
}

void announce_finished(u32 client_id, u32 log_id, const char *path, const char *machine) {
  LoopSocket *self = daemon_self;
  if (!self || !client_connected(client_id)) return;
  ipc_send_scan_event(self, kDaemonSender, "daemon", client_id, log_id, path, machine);
}

}  // namespace

DisklogScan::DisklogScan(char **path, u32 owner)
    : DisklogScan(path, DISKLOG_AGENT_CLIENT, kDisklogAgentSection) {
  // The delegated constructor has finished by now, so the owner is set last; the destructor hands
  // it to the summary.
  owner_ = owner;
}

DisklogScan::DisklogScan(char **path, u32 client, const char *section)
    : DisklogVeltra(path, DISKLOG_KIND_THREAT, kScanLogId, DisklogOpen::kScanLog),
      announce_client_(client),
      section_(strdup(section ? section : "")) {
  if (!section_) qor_out_of_memory();
}

DisklogScan::~DisklogScan() {
  // A scan that wrote nothing is not announced. The base part of the object still exists in this
  // body, so the path and log id can be used, and section_ is freed only after the notice has used
  // it.
  if (HasRecords()) {
    announce_finished(announce_client_, LogId(), Path(), section_);
    // A guest machine's scan has no GUI client of its own here.
    if (announce_client_ == DISKLOG_AGENT_CLIENT) scanlog_broadcast_summary(Path(), owner_);
  }
  free(section_);
}

void DisklogScan::Write(u32 kind, const void *body, u32 length, u64 time, u32 *, u32) {
  MarkHasRecords();
  WritePlainLog(kind, body, length, time);
}

log_value_table *DisklogScan::DecodeValues(u32 kind, const void *body, u32 length) {
  // Threat records decode with variant 3 here, the other kinds with 1.
  const u32 variant = kind == DISKLOG_KIND_THREAT ? kScanDecodeVariant : 1;
  return engine_log_decode(disklog_engine(), LogId(), kind, variant, body, length);
}

char *DisklogScan::PlainLogHeader(const char *, u32 kind) {
  // Only the scan-start record brings a header; null stands for none.
  return kind == DISKLOG_KIND_SCAN_START ? engine_log_get_text(LogId(), 1, nullptr) : nullptr;
}

DisklogVM::DisklogVM(char **path, const char *machine, u32 kind, u32 log_id, DisklogOpen mode)
    : DisklogVeltra(path, kind, log_id, mode), machine_(strdup(machine ? machine : "")) {
  if (!machine_) qor_out_of_memory();
}

DisklogVM::~DisklogVM() { free(machine_); }

void DisklogVM::NotifyClients(u32 kind, const void *body, u32 length, u64 time, u32 *flags,
                              u32 value) {
  // Filled by the call but not used: the return value alone decides the delivered flag.
  bool sent = false;
  // The guest agent takes the record whenever it was handed a text.
  if (ForwardRecord(DISKLOG_VM_AGENT_CLIENT, machine_, kind, body, length, time, *flags, value,
                    &sent))
    *flags |= DISKLOG_RECORD_DELIVERED;
}

void DisklogVM::Write(u32 kind, const void *body, u32 length, u64 time, u32 *, u32) {
  MarkHasRecords();
  WritePlainLog(kind, body, length, time);
}

DisklogVMScan::DisklogVMScan(char **path, const char *machine)
    : DisklogScan(path, DISKLOG_VM_AGENT_CLIENT, machine) {}

log_value_table *DisklogVMScan::DecodeValues(u32 kind, const void *body, u32 length) {
  // Goes past the DisklogScan version to the general decoding, so the scan variant is not used for
  // guest scans.
  return DisklogVeltra::DecodeValues(kind, body, length);
}

char *DisklogVMScan::PlainLogHeader(const char *plain_path, u32 kind) {
  return Disklog::PlainLogHeader(plain_path, kind);
}
