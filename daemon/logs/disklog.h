// One disk log: a store file together with what happens around each of its
// records: the forward to the management agent, the broadcast to the GUI
// clients, the plain-text copy, reads for client replies, and retention.
// Disklog keeps bodies as they are (events, firewall, device control, ...);
// DisklogVeltra is the threat log, whose bodies only the engine reads;
// DisklogScan is the log of one on-demand scan; DisklogVM and DisklogVMScan
// are a guest machine's threat and scan logs.
#pragma once

#include <atomic>
#include <vector>

#include "daemon/logs/disklog_query.h"
#include "daemon/logs/disklog_store.h"
#include "daemon/logs/engine_records.h"
#include "platform/buffer.h"
#include "platform/qor_sync.h"
#include "platform/types.h"

struct PListNode;

// Client kinds the logs forward records to.
enum : u32 {
  DISKLOG_AGENT_CLIENT = 0x2000700,
  DISKLOG_VM_AGENT_CLIENT = 0x2000606,
};
constexpr const char *kDisklogAgentSection = "00000000-0000-0000-0000-000000000000";
// Set by NotifyClients on a record sent to the management agent; never
// stored: the append hands the record to the delivery ledger instead.
constexpr u32 DISKLOG_RECORD_FORWARDED = 0x80000000u;
// The message that carries one record to the GUI clients.
constexpr u32 DISKLOG_BROADCAST_TYPE = 73;
constexpr u32 DISKLOG_BROADCAST_HEADER_SIZE = 40;

// Path holder argument: format and arguments of the file path, made with
// heap_str_printf and freed with heap_str_free.
void heap_str_printf(char **holder, const char *format, ...) __attribute__((format(printf, 2, 3)));
void heap_str_free(char **holder);

// What a log does with its file at construction.
enum class DisklogOpen {
  kTableLog,  // create when missing; a store that cannot be had yet (a full disk) is
              // made by a later append once there is room
  kScanLog,   // create when missing; a store that cannot be opened leaves the log without one
  kExisting,  // only an existing, valid store; nothing is created or renamed
};

// The GUI's number for a log id, or -1 for logs without one (3, 6, 7 and
// any id outside 1..11).
int disklog_log_type_of(u32 log_id);

class Disklog {
 public:
  // Opens or creates the store at *path (none: a log without a file). A
  // path that does not exist is a pattern for a new unique file.
  Disklog(char **path, u32 kind, u32 log_id, DisklogOpen mode = DisklogOpen::kTableLog);
  virtual ~Disklog();
  Disklog(const Disklog &) = delete;
  Disklog &operator=(const Disklog &) = delete;

  // Takes over fd, a file the caller has just created at path with
  // O_EXCL, as the store of a log made without a path: the file is never
  // looked up by name again. false (fd closed, event written) when it
  // cannot hold a store.
  bool Adopt(int fd, const char *path);

  // The record image for the agent and translator (free it), or none.
  virtual buffer *BuildRecord(u32 kind, const void *body, u32 length, u64 time, u32 flags,
                              u32 value);
  virtual void NotifyClients(u32 kind, const void *body, u32 length, u64 time, u32 *flags,
                             u32 value);
  virtual void Write(u32 kind, const void *body, u32 length, u64 time, u32 *flags, u32 value);
  virtual log_value_table *DecodeValues(u32 kind, const void *body, u32 length);
  // The column header text when the plain log is empty (free it), or none.
  virtual char *PlainLogHeader(const char *plain_path, u32 kind);
  // One entry of a record list or broadcast for the view.
  virtual void AppendBody(disklog_record_view *view, buffer *out);
  virtual void SetPath(const char *plain_path);

  // The record's value, or -1. A table log without its store makes it
  // first; a run of failed appends writes one event.
  i64 AppendEx(const void *body, u32 length, u32 kind);
  i64 Append(const void *body, u32 length) { return AppendEx(body, length, kind_); }
  int GetIndexEntry(u32 index, u64 *offset, u32 *kind, u32 *id);
  int RewriteRecord(u32 id, u64 offset, const void *data, u32 length);
  int Flush(bool with_header);
  int DeleteRecords(u32 count, const u32 *values);
  int Clear();
  // Deletes records older than cutoff (0: none), then compacts when more
  // than percent of the records are deleted (0: never).
  void Maintain(u64 cutoff, u32 percent);
  // The entries of the last n live-or-deleted records, deleted ones left
  // out (free it); none without a store or on a read failure.
  buffer *ReadLast(u32 n);
  char *HeaderText();
  // Appends the scan-log summary block (when the log has one) to body and
  // points the reply header at it: word 7 its length, word 6 its offset.
  void AppendInfoBlock(u32 *header, buffer *body);
  // Removes the log's file.
  void Unlink();

  // Undelivered records as translated texts into the chain at *entry;
  // recipients as disklog_query takes them.
  int CollectUndelivered(disklog_query_entry **entry, u32 space, u32 *used,
                         const DisklogConnections *recipients = nullptr);
  // Marks the records (this log's) delivered and flushes the store.
  void MarkDelivered(const std::vector<const DisklogPendingRecord *> &records);
  // One chain of texts into out: 0, 7009 (size below 16), 7017 (nothing
  // new), 5001 or the query's code.
  int QueryToBuffer(u8 *out, u32 size, u32 *used, const DisklogConnections *recipients = nullptr);
  // One batch of texts into the document under section: QueryToBuffer's
  // code, 2 without memory for the batch.
  int AnnounceBatch(const char *section, PListNode **document,
                    const DisklogConnections *recipients = nullptr);

  u32 Kind() const { return kind_; }
  u32 LogId() const { return log_id_; }
  const char *Path() const { return path_; }
  disklog_store *Store() const { return store_.load(std::memory_order_acquire); }
  bool HasRecords() const { return has_records_.load(std::memory_order_relaxed); }

 protected:
  // Sends the record to every GUI client as message 73.
  void Broadcast(const void *body, u32 length, u64 time, u32 value);
  void WritePlainLog(u32 kind, const void *body, u32 length, u64 time);
  // The image with marker (0 or the file magic) and the body as given.
  buffer *BuildImage(u32 marker, u32 kind, const void *body, u32 length, u64 time, u32 flags,
                     u32 value);
  // Forwards the translated image to a client kind under section; true when
  // a text was produced, *sent when the send succeeded. The management
  // agent's copy is marked DISKLOG_RECORD_FORWARDED in *flags: the append
  // hands it to the delivery ledger instead of storing it delivered.
  bool ForwardRecord(u32 client_id, const char *section, u32 kind, const void *body, u32 length,
                     u64 time, u32 flags, u32 value, bool *sent);
  void MarkHasRecords() { has_records_.store(true, std::memory_order_relaxed); }
  // The store at path; in a folder another user can write, opened from the
  // folder's descriptor and refused (with its event) unless a regular file
  // with one name.
  static disklog_store *OpenStore(const char *path, u32 open_flags);

 private:
  // The store of a table log that could not be had before, made now when
  // there is room (at most one attempt every few seconds); false without.
  bool MakeWantedStore();

 protected:

  qor_rwlock *lock_;

 private:
  char *plain_path_ = nullptr;
  // Set by writers on any thread.
  std::atomic<bool> has_records_{false};
  u32 kind_;
  u32 log_id_;
  // Set once, by the constructor or by the append that made a table log's
  // store after its file could not be had.
  std::atomic<disklog_store *> store_{nullptr};
  char *path_ = nullptr;
  // A table log whose store is still to be made: the next attempt's time.
  bool store_wanted_ = false;
  u64 next_store_attempt_ = 0;
  // Whether the last append failed, so that a run of failures (a full disk)
  // writes one event.
  std::atomic<bool> append_failing_{false};
};

class DisklogVeltra : public Disklog {
 public:
  DisklogVeltra(char **path, u32 kind, u32 log_id, DisklogOpen mode = DisklogOpen::kTableLog)
      : Disklog(path, kind, log_id, mode) {}

  buffer *BuildRecord(u32 kind, const void *body, u32 length, u64 time, u32 flags,
                      u32 value) override;
  log_value_table *DecodeValues(u32 kind, const void *body, u32 length) override;
  void AppendBody(disklog_record_view *view, buffer *out) override;
};

class DisklogScan : public DisklogVeltra {
 public:
  DisklogScan(char **path, u32 owner);
  ~DisklogScan() override;

  void NotifyClients(u32, const void *, u32, u64, u32 *, u32) override {}
  void Write(u32 kind, const void *body, u32 length, u64 time, u32 *flags, u32 value) override;
  log_value_table *DecodeValues(u32 kind, const void *body, u32 length) override;
  char *PlainLogHeader(const char *plain_path, u32 kind) override;
  void AppendBody(disklog_record_view *, buffer *) override {}

  u32 Owner() const { return owner_; }

 protected:
  // A scan log that announces its end to client under section.
  DisklogScan(char **path, u32 client, const char *section);
  const char *Section() const { return section_; }

 private:
  u32 owner_ = 0;
  u32 announce_client_;
  char *section_;
};

class DisklogVM : public DisklogVeltra {
 public:
  DisklogVM(char **path, const char *machine, u32 kind, u32 log_id,
            DisklogOpen mode = DisklogOpen::kTableLog);
  ~DisklogVM() override;

  void NotifyClients(u32 kind, const void *body, u32 length, u64 time, u32 *flags,
                     u32 value) override;
  void Write(u32 kind, const void *body, u32 length, u64 time, u32 *flags, u32 value) override;
  void AppendBody(disklog_record_view *, buffer *) override {}
  void SetPath(const char *) override {}

  const char *Machine() const { return machine_; }

 private:
  char *machine_;
};

// A guest machine's scan log: a scan log (so that a session holds either)
// that reads like the guest's threat log and announces its end to the guest
// agent under the machine's name.
class DisklogVMScan : public DisklogScan {
 public:
  DisklogVMScan(char **path, const char *machine);

  log_value_table *DecodeValues(u32 kind, const void *body, u32 length) override;
  char *PlainLogHeader(const char *plain_path, u32 kind) override;
  void SetPath(const char *) override {}

  const char *Machine() const { return Section(); }
};
