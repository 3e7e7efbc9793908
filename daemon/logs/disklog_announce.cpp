// Announcing the disk logs' undelivered records to a management agent: the
// batches of one log, every log of the table and the finished scan logs.
#include "daemon/logs/disklog_announce.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/core/request_queue.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_delivery.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/mgmt/plist/plist_node.h"

namespace {

// Moves undelivered records from a log's store to a connected agent in rounds, one buffer and one
// document at a time. disklog_announce drives the rounds: AnnounceBatch has QueryToBuffer fill a
// buffer with a chain of entries through CollectUndelivered, then copies their texts into the
// document, which is broadcast. For the management agent a send does not yet count as delivery;
// disklog_agent_queried later confirms what arrived and has MarkDelivered write it to the stores.
// Announcing and confirming both hold announce_turn, while the store itself is guarded by each
// log's own lock.
constexpr u32 kBatchBufferSize = 0x200000;
constexpr int kBatchNoMemory = 2;
constexpr int kQueryException = 5001;

// Copies the bytes out because an entry may start at any alignment. The caller has to make sure
// that four bytes are there.
u32 word_at(const u8 *p, size_t at) {
  u32 v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// The text ends at its first NUL or after length bytes, whichever comes first, so it needs no
// terminator and padding after one is dropped.
void add_to_plist(PListNode **document, const char *section, const char *text, size_t length) {
  PListNode data;
  data.type = PLIST_STRING;
  data.text.assign(text, strnlen(text, length));
  mdm_plist_add_entry(document, section, "Log", "Data", &data);
}

// Announcements and the agent's confirmations take turns: a confirmation
// opens the scan logs it marks, which an announcement may hold open.
std::recursive_mutex announce_turn;

bool sender_connected(const mdm_command_t *cmd) {
  CRQueue *queue = crqueue;
  return queue && queue->FindByAppId(cmd->client_id) != 0;
}

// Holds the turn from open to close, so that a confirmation cannot open the same file in between.
// disklog_announce locks the turn again on this thread, which is why the mutex is recursive.
void announce_scan_file(const mdm_command_t *cmd, const char *path) {
  std::lock_guard<std::recursive_mutex> turn(announce_turn);
  Disklog *log = disklog_scan_open(path);
  if (!log) return;
  disklog_announce(log, cmd);
  disklog_scan_close(log);
}

void announce_ondemand_match(void *cmd, const char *path) {
  zorvs_daemon_disklogs_announce_ondemand(static_cast<const mdm_command_t *>(cmd), path);
}

}  // namespace

// Only id and offset are used to find a record, so the caller must pass records of this log alone.
// One flush after the loop covers them all.
void Disklog::MarkDelivered(const std::vector<const DisklogPendingRecord *> &records) {
  qor_rwlock_wrlock(lock_);
  if (disklog_store *store = Store()) {
    for (const DisklogPendingRecord *record : records)
      disklog_store_mark_delivered(store, record->id, record->offset);
    disklog_store_flush(store, true);
  }
  qor_rwlock_unlock(lock_);
}

int Disklog::CollectUndelivered(disklog_query_entry **entry, u32 space, u32 *used,
                                 const DisklogConnections *recipients) {
  if (!Store()) {
    *used = 0;
    return DISKLOG_QUERY_MISSING;
  }
  qor_rwlock_wrlock(lock_);
  const int rc =
      disklog_query(Path(), Store(), LogId(), entry, space, used, disklog_engine(), recipients);
  if (rc == 0) disklog_store_flush(Store(), true);
  qor_rwlock_unlock(lock_);
  return rc;
}

int Disklog::QueryToBuffer(u8 *out, u32 size, u32 *used, const DisklogConnections *recipients) {
  if (size < DISKLOG_QUERY_ENTRY_SIZE) return DISKLOG_QUERY_FULL;
  // An empty first entry, with its data at offset 16 and size 0, gives the query a chain to
  // extend. It uses 16 bytes, so the query gets size - 16, and 100 bytes added make *used 116.
  const disklog_query_entry first{DISKLOG_QUERY_ENTRY_SIZE, DISKLOG_QUERY_ENTRY_SIZE, 0, 0};
  memcpy(out, &first, sizeof first);
  disklog_query_entry *entry = reinterpret_cast<disklog_query_entry *>(out);
  u32 added = 0;
  int rc;
  try {
    rc = CollectUndelivered(&entry, size - DISKLOG_QUERY_ENTRY_SIZE, &added, recipients);
  } catch (...) {
    *used = DISKLOG_QUERY_ENTRY_SIZE;
    return kQueryException;
  }
  if (rc != 0) {
    *used = DISKLOG_QUERY_ENTRY_SIZE;
    return rc;
  }
  // An empty result gets a nonzero code of its own, which is what ends the loop in
  // disklog_announce once a log has no more to send.
  if (added == 0) {
    *used = 0;
    return DISKLOG_QUERY_NOTHING;
  }
  *used = DISKLOG_QUERY_ENTRY_SIZE + added;
  return 0;
}

// The document is touched only when the query succeeds. The texts are copied into it, so the batch
// buffer can be freed before returning.
int Disklog::AnnounceBatch(const char *section, PListNode **document,
                           const DisklogConnections *recipients) {
  u8 *batch = static_cast<u8 *>(malloc(kBatchBufferSize));
  if (!batch) return kBatchNoMemory;
  u32 used = 0;
  const int rc = QueryToBuffer(batch, kBatchBufferSize, &used, recipients);
  if (rc == 0) {
    // Only whole entries inside what the query wrote are read.
    u32 at = 0;
    while (at + DISKLOG_QUERY_ENTRY_SIZE <= used) {
      const u32 data_offset = word_at(batch, at + 4);
      const u32 data_size = word_at(batch, at + 8);
      const u32 next = word_at(batch, at + 12);
      // The sum is made in 64 bits so that large words cannot wrap past the check. With used at
      // 116, an entry at 16 with offset 16 and size 84 ends exactly at 116 and is taken; size 85
      // would be skipped. Entries without data, such as the opening one, add nothing.
      if (u64{at} + data_offset + data_size <= used && data_size != 0)
        add_to_plist(document, section, reinterpret_cast<const char *>(batch + at + data_offset),
                     data_size);
      // A zero link ends the chain. Any other link moves forward and must stay below used, so the
      // loop always ends.
      if (next == 0 || u64{at} + next >= used) break;
      at += next;
    }
  }
  free(batch);
  return rc;
}

void disklog_announce(Disklog *log, const mdm_command_t *cmd) {
  if (!log || !cmd || !log->Store()) return;
  std::lock_guard<std::recursive_mutex> turn(announce_turn);
  const char *section = cmd->command_uuid ? cmd->command_uuid : "";
  // The management agent's records wait in the delivery ledger for its
  // next query; other agents take them as sent.
  const bool ledger = cmd->client_id == DISKLOG_AGENT_CLIENT;
  // Each pass sends one batch. The connection is checked again before every batch, and any nonzero
  // code, including the one for nothing new, ends the loop.
  while (sender_connected(cmd)) {
    DisklogConnections recipients;
    if (ledger) {
      // Read afresh for each batch, since connections can open or close between two of them. With
      // none left there is nobody to hold the records against, so the loop stops before querying.
      recipients = disklog_agent_connections(cmd->client_id);
      if (recipients.empty()) break;
    }
    PListNode *document = nullptr;
    plist_ptr_init(&document);
    const int rc = log->AnnounceBatch(section, &document, ledger ? &recipients : nullptr);
    if (rc == 0) mdm_broadcast_plist(&document, cmd->client_id, 0, 0);
    plist_ptr_free(&document);
    if (rc != 0) break;
  }
}

void disklog_agent_queried(u32 connection) {
  std::lock_guard<std::recursive_mutex> turn(announce_turn);
  const std::vector<DisklogPendingRecord> delivered =
      disklog_delivery_confirm(connection, disklog_agent_connections(DISKLOG_AGENT_CLIENT));
  // Grouped by file so that each log is looked up, locked and flushed once. The lists point into
  // delivered, which must stay unchanged until the loop below is done.
  std::map<std::string, std::vector<const DisklogPendingRecord *>> by_path;
  for (const DisklogPendingRecord &record : delivered) by_path[record.path].push_back(&record);
  for (const auto &file : by_path) {
    Disklog *table_log = nullptr;
    // A log that the table already holds is used as it is, under its own lock; only a path not
    // found there is opened as a scan log.
    for (int slot = 0; slot < DISKLOG_TABLE_SLOTS && !table_log; slot++) {
      Disklog *log = disklog_table_get(slot);
      if (log && log->Path() && file.first == log->Path()) table_log = log;
    }
    Disklog *log = table_log ? table_log : disklog_scan_open(file.first.c_str());
    if (!log) continue;
    log->MarkDelivered(file.second);
    // Only a log opened here is closed here; the table keeps its own.
    if (!table_log) disklog_scan_close(log);
  }
}

void disklog_announce_all(const mdm_command_t *cmd) {
  for (int slot = 0; slot < DISKLOG_TABLE_SLOTS; slot++) {
    if (Disklog *log = disklog_table_get(slot)) disklog_announce(log, cmd);
  }
  // Finished scan logs are found by file name in the data folder. The command passes through an
  // untyped pointer, and announce_ondemand_match restores its const type.
  glob_for_each(announce_ondemand_match, const_cast<mdm_command_t *>(cmd), "%s/%s",
                disklog_data_dir(), "ndl*.dat");
}

void disklog_announce_one(const mdm_command_t *cmd, int slot, const char *path) {
  if (slot == DISKLOG_SLOT_SCANS) {
    announce_scan_file(cmd, path);
    return;
  }
  if (Disklog *log = disklog_table_get(slot)) disklog_announce(log, cmd);
}

void zorvs_daemon_disklogs_announce_ondemand(const mdm_command_t *cmd, const char *path) {
  // A scan still writing its log is announced once it has finished.
  if (!path || disklog_scan_registered(path)) return;
  announce_scan_file(cmd, path);
}
