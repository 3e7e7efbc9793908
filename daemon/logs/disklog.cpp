// The Disklog family: construction over a store, the append path with its
// forward, broadcast and plain-text copy, reads for clients and retention.
#include "daemon/logs/disklog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/request_queue.h"
#include "daemon/logs/disklog_delivery.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/log_folder.h"
#include "daemon/logs/plainlogs.h"
#include "daemon/logs/scanlog_summary.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/plist/plist_node.h"
#include "engine/translate/translator.h"
#include "ipc/mono_time.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"
#include "platform/qor_vasprintf.h"

namespace {

constexpr u32 kDirFailedEvent = 0x15100041;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kLookupFailedEvent = 0x1510005C;
constexpr u32 kStoreFailedEvent = 0x1510005E;
constexpr u32 kSkipFailedEvent = 0x1510005A;
// A table log without its store tries again after this many seconds.
constexpr u64 kStoreRetrySeconds = 5;
// The creation error after which the constructor goes on to open the file under the given name.
constexpr int kAlreadyExists = 38;
constexpr size_t kPathMax = 4096;
constexpr u32 kTranslateFirstSize = 1024;
constexpr u32 kTranslatorShort = 18002;
constexpr u32 kOptionLogPath = 10;
constexpr size_t kOptionPathUnits = 1024;
constexpr u32 kVariantRaw = 0;
// What the operations of a log without a store (or an empty slot) answer.
constexpr int kNoStore = QOR_E_INVALID_ARG;
// The engine never encodes one record into more.
constexpr u32 kEncodedRecordMax = 16u << 20;

// Log id to the GUI's log type; -1: no broadcast.
constexpr int kLogTypes[12] = {-1, 0, 2, -1, 5, 4, -1, -1, 3, 6, 7, 8};

void log_file_event(u32 event, const char *name, const char *file) {
  // The reason is the thread's last error at this moment, so a caller must report before another
  // call can replace it.
  const EventLogArg path(name, file ? file : "NULL");
  const EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &path, &reason);
}

// A store failure code as the thread's last error, then its event.
void log_store_failure(u32 event, const char *file, int code) {
  // Store calls hand back their code, while the event takes its reason from the last error;
  // without this line it would show an unrelated one.
  qor_lasterr_set(QOR_KIND_OWN, code);
  log_file_event(event, "File", file);
}

char *copy_or_die(const char *text) {
  char *copy = strdup(text);
  if (!copy) qor_out_of_memory();
  return copy;
}

buffer *new_buffer_or_die(size_t capacity) {
  buffer *b = BufferNew(capacity);
  if (!b) qor_out_of_memory();
  return b;
}

void make_parent_dir(const char *path) {
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  // Nothing to make for a bare name or a file directly under the root: "a.dat" and "/a.dat" return
  // here, "/x/y/a.dat" leaves "/x/y".
  if (slash == std::string::npos || slash == 0) return;
  dir.resize(slash);
  // A failure is only reported; the constructor carries on and meets the consequence when it
  // creates or opens the file.
  if (qor_dir_create(&dir[0]) != 0) log_file_event(kDirFailedEvent, "Dir", dir.c_str());
}

// The text of the image through the translator, or none.
char *translate_record(u32 log_id, const char *file, const buffer *image) {
  std::vector<u16> path_units(kOptionPathUnits, 0);
  if (file) StrToUtf16(file, path_units.data(), path_units.size());
  // The path goes in as an address, so path_units has to live until the second call below is done.
  // The {0, 0} entry ends the list.
  const TranslatorOption options[] = {{kOptionLogPath, reinterpret_cast<u64>(path_units.data())},
                                      {0, 0}};
  u32 offsets[] = {0, 0xFFFFFFFF};
  size_t size = kTranslateFirstSize;
  std::vector<char> out(size);
  u32 rc = translator_format_record(nullptr, log_id, BufferData(image), BufferLength(image),
                                    offsets, out.data(), &size, options);
  // One retry only, and only when the translator asked for more than it was given: if 1024 bytes
  // are short and size comes back as 3000, the buffer grows to 3000.
  if (rc == kTranslatorShort && size > out.size()) {
    out.resize(size);
    rc = translator_format_record(nullptr, log_id, BufferData(image), BufferLength(image),
                                  offsets, out.data(), &size, options);
  }
  if (rc != 0) return nullptr;
  // Ends the text at the buffer's last byte at the latest, so the copy cannot run past it.
  out.back() = '\0';
  return copy_or_die(out.data());
}

// One announce entry {"Log": "Data" = text} under section, sent to client.
int send_plist(const char *section, u32 client_id, const char *text) {
  PListNode *document = nullptr;
  plist_ptr_init(&document);
  PListNode data;
  data.type = PLIST_STRING;
  data.text = text;
  mdm_plist_add_entry(&document, section, "Log", "Data", &data);
  const int rc = mdm_broadcast_plist(&document, client_id, 0, 0);
  plist_ptr_free(&document);
  return rc;
}

bool agent_connected(u32 client_id) {
  CRQueue *queue = crqueue;
  return queue && queue->FindByAppId(client_id) != 0;
}

}  // namespace

void heap_str_printf(char **holder, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = qor_vasprintf(holder, format, ap);
  va_end(ap);
  if (rc < 0) qor_out_of_memory();
}

void heap_str_free(char **holder) {
  free(*holder);
  *holder = nullptr;
}

// Ids without a broadcast and ids beyond the table both give -1: 4 gives 5, 8 gives 3, while 0, 3
// and 12 give -1.
int disklog_log_type_of(u32 log_id) { return log_id < 12 ? kLogTypes[log_id] : -1; }

// The path is copied, so the caller keeps its own string. Construction always completes; a log
// that got no store has store_ null, and its operations answer for that themselves.
Disklog::Disklog(char **path, u32 kind, u32 log_id, DisklogOpen mode)
    : lock_(qor_rwlock_create()), kind_(kind), log_id_(log_id) {
  if (!lock_) qor_out_of_memory();
  if (!path || !*path) return;
  const char *given = *path;
  if (mode == DisklogOpen::kExisting) {
    // Only a store that is already there: nothing is created or renamed.
    disklog_store *probe = OpenStore(given, 0);
    if (!probe) return;
    // The read-only probe is closed before the store is opened for writing, so the file is not
    // held by two stores at once. If the probe fails, path_ stays null.
    disklog_store_close(probe);
    path_ = copy_or_die(given);
    store_ = OpenStore(path_, DISKLOG_OPEN_WRITE);
    return;
  }
  make_parent_dir(given);
  u64 mtime = 0;
  i64 size = 0;
  if (qor_path_get_info(given, nullptr, &mtime, &size, nullptr) == 0) {
    path_ = copy_or_die(given);
  } else {
    // Saved because the creation below replaces the last error, and the lookup's own reason is
    // still to be reported.
    const u64 lookup_error = qor_lasterr_get();
    char created[kPathMax];
    if (qor_unique_file_create(given, created, sizeof created) == 0) {
      // The creation may settle on another name than the one given, so the log keeps the name that
      // was returned.
      path_ = copy_or_die(created);
    } else {
      // Read before any reporting or restoring touches the last error. The first event then
      // carries the creation's reason, the second the restored reason of the lookup.
      const bool exists = qor_lasterr_code() == kAlreadyExists;
      log_file_event(kOpenFailedEvent, "File", given);
      qor_lasterr_set(qor_lasterr_kind_of(lookup_error), qor_lasterr_code_of(lookup_error));
      log_file_event(kLookupFailedEvent, "File", given);
      // Three ways on: an existing file is opened below, a table log keeps its path and waits for
      // its store, and in the other modes the log stays without path and store.
      if (!exists && mode != DisklogOpen::kTableLog) return;
      path_ = copy_or_die(given);
      if (!exists) {
        // A full disk: the table log is made when room returns.
        store_wanted_ = true;
        return;
      }
    }
  }
  store_ = OpenStore(path_, DISKLOG_OPEN_WRITE);
  if (!store_) {
    log_file_event(kOpenFailedEvent, "File", path_);
    store_wanted_ = mode == DisklogOpen::kTableLog;
  }
}

bool Disklog::MakeWantedStore() {
  qor_rwlock_wrlock(lock_);
  // Checked again under the lock, since another thread may have made the store after the caller
  // found none.
  bool made = Store() != nullptr;
  const u64 now = static_cast<u64>(monotonic_now().tv_sec);
  if (!made && store_wanted_ && now >= next_store_attempt_) {
    // Set before the attempt, so a failure waits as well: after a try at second 100 the next one
    // comes at 105 or later, however many records arrive meanwhile.
    next_store_attempt_ = now + kStoreRetrySeconds;
    // Silent: the failure to make it was reported once already.
    const u64 saved_error = qor_lasterr_get();
    if (disklog_store *store = OpenStore(path_, DISKLOG_OPEN_WRITE)) {
      // Published with release order because AppendEx looks at Store() without the lock; a thread
      // that sees the pointer this way must also see the finished store.
      store_.store(store, std::memory_order_release);
      store_wanted_ = false;
      made = true;
    }
    qor_lasterr_set(qor_lasterr_kind_of(saved_error), qor_lasterr_code_of(saved_error));
  }
  qor_rwlock_unlock(lock_);
  return made;
}

disklog_store *Disklog::OpenStore(const char *path, u32 open_flags) {
  const int dirfd = log_folder_open(path);
  // A folder that cannot be opened counts as not shared, so the path is then opened directly and
  // that open reports its own error.
  const bool shared = dirfd >= 0 && !log_folder_private(dirfd);
  disklog_store *store = nullptr;
  if (!shared) {
    store = disklog_store_open(path, open_flags);
  } else {
    const int writer = open_flags & DISKLOG_OPEN_WRITE;
    // In a shared folder the file is opened relative to the folder already checked, so the check
    // and the open concern the same directory. Only a writer may create the file.
    const int fd = log_folder_file_open(dirfd, log_folder_leaf(path),
                                        writer ? O_RDWR | O_CREAT : O_RDONLY, 0600);
    if (fd < 0) {
      // errno is taken over before log_folder_refused runs, as that call may change it.
      qor_lasterr_set(QOR_KIND_ERRNO, errno);
      log_folder_refused(path);
    } else {
      store = disklog_store_open_fd(fd, path, open_flags);
    }
  }
  if (dirfd >= 0) close(dirfd);
  return store;
}

// Takes over fd in either case: a log that already has a store or a path closes it, otherwise it
// goes to the store.
bool Disklog::Adopt(int fd, const char *path) {
  if (store_ || path_) {
    close(fd);
    return false;
  }
  path_ = copy_or_die(path);
  store_ = disklog_store_open_fd(fd, path_, DISKLOG_OPEN_WRITE);
  // path_ stays set after a failed open, so a further Adopt on the same log is turned away.
  if (!store_) log_file_event(kOpenFailedEvent, "File", path_);
  return store_ != nullptr;
}

Disklog::~Disklog() {
  disklog_store_close(store_);
  free(path_);
  qor_rwlock_destroy(lock_);
  free(plain_path_);
}

buffer *Disklog::BuildImage(u32 marker, u32 kind, const void *body, u32 length, u64 time,
                            u32 flags, u32 value) {
  disklog_record_header header{};
  header.magic = marker;
  header.total_length = DISKLOG_RECORD_HEADER_SIZE + length;
  header.header_length = DISKLOG_RECORD_HEADER_SIZE;
  header.kind = kind;
  // The record count is the id the next appended record gets, so an image built before the append
  // carries the number the record is expected to have.
  header.id = disklog_store_record_count(store_);
  header.time = time;
  header.flags = flags;
  header.value = value;
  u8 raw[DISKLOG_RECORD_HEADER_SIZE];
  disklog_encode_record_header(header, raw);
  buffer *image = new_buffer_or_die(DISKLOG_RECORD_HEADER_SIZE + length);
  // An empty body gives an image of the header alone, and body may then be null.
  if (!BufferAppend(image, raw, sizeof raw) || (length && !BufferAppend(image, body, length)))
    qor_out_of_memory();
  return image;
}

buffer *Disklog::BuildRecord(u32 kind, const void *body, u32 length, u64 time, u32 flags,
                             u32 value) {
  return BuildImage(0, kind, body, length, time, flags, value);
}

// The result says whether the record could be rendered and was handed on for sending; whether the
// sending worked is told by sent alone.
bool Disklog::ForwardRecord(u32 client_id, const char *section, u32 kind, const void *body,
                            u32 length, u64 time, u32 flags, u32 value, bool *sent) {
  *sent = false;
  // Asked first, so that without a connected agent no image is built and no translation is run.
  if (!agent_connected(client_id)) return false;
  buffer *image = BuildRecord(kind, body, length, time, flags, value);
  if (!image) return false;
  char *text = translate_record(log_id_, path_, image);
  BufferFree(image);
  if (!text) return false;
  *sent = send_plist(section, client_id, text) == 0;
  free(text);
  return true;
}

void Disklog::NotifyClients(u32 kind, const void *body, u32 length, u64 time, u32 *flags,
                            u32 value) {
  bool sent = false;
  ForwardRecord(DISKLOG_AGENT_CLIENT, kDisklogAgentSection, kind, body, length, time, *flags,
                value, &sent);
  // Delivered only once the agent confirms it has it (its next query).
  if (sent) *flags |= DISKLOG_RECORD_FORWARDED;
}

i64 Disklog::AppendEx(const void *body, u32 length, u32 kind) {
  // The quick look needs no lock; only a log without a store takes the slower path, which may make
  // the store now.
  if (!Store() && !MakeWantedStore()) return -1;
  // One time stamp serves the forwarded image, the stored record, the broadcast and the plain
  // copy, so all four agree.
  const u64 time = qor_time_now_filetime();
  u32 flags = DISKLOG_APPEND_RETURN_VALUE;
  // The agent's connections before the send: one that opens after it
  // never confirms what it did not get.
  const DisklogConnections agents = disklog_agent_connections(DISKLOG_AGENT_CLIENT);
  NotifyClients(kind, body, length, time, &flags, 0);
  const bool forwarded = flags & DISKLOG_RECORD_FORWARDED;
  // Stripped before storing, so the record goes to disk as not yet delivered; the sending is noted
  // separately through disklog_delivery_sent.
  flags &= ~DISKLOG_RECORD_FORWARDED;
  i64 value;
  {
    qor_rwlock_wrlock(lock_);
    // The count before the append is the new record's id. The lock spans the count, the append and
    // the delivery note, or another append could take that id in between.
    const u32 id = disklog_store_record_count(store_);
    u64 offset = 0;
    value = disklog_store_append_ex(store_, kind, body, length, time, flags, &offset);
    if (value != -1 && forwarded) disklog_delivery_sent(path_, id, offset, agents);
    qor_rwlock_unlock(lock_);
  }
  if (value == -1) {
    // Only the first failure of a run writes an event: exchange returns true for those that
    // follow. The next successful append clears the flag, so a later run is reported again.
    if (!append_failing_.exchange(true)) log_file_event(kStoreFailedEvent, "File", path_);
    return -1;
  }
  append_failing_.store(false);
  // Reached only once the record is stored and after the lock is released; WritePlainLog takes the
  // same lock itself.
  Write(kind, body, length, time, &flags, static_cast<u32>(value));
  return value;
}

void Disklog::Write(u32 kind, const void *body, u32 length, u64 time, u32 *, u32 value) {
  Broadcast(body, length, time, value);
  MarkHasRecords();
  WritePlainLog(kind, body, length, time);
}

void Disklog::Broadcast(const void *body, u32 length, u64 time, u32 value) {
  const int log_type = disklog_log_type_of(log_id_);
  if (log_type < 0) return;
  // Clients get Unix seconds here, split into a low and a high half, whereas the record itself was
  // stored with the file time.
  const u64 seconds = static_cast<u64>(qor_filetime_to_unix(time));
  disklog_record_view view{{static_cast<u32>(seconds), static_cast<u32>(seconds >> 32), value, 0,
                            0, length, 0},
                           static_cast<u32>(log_type),
                           nullptr,
                           body};
  buffer *entry = new_buffer_or_die(DISKLOG_ENTRY_HEADER_SIZE + length);
  AppendBody(&view, entry);
  const u32 data_length = static_cast<u32>(BufferLength(entry));
  u32 header[10] = {DISKLOG_BROADCAST_HEADER_SIZE, DISKLOG_BROADCAST_TYPE, 0, 0, 0, 0,
                    static_cast<u32>(log_type), DISKLOG_BROADCAST_HEADER_SIZE, data_length, 0};
  daemon_send_buffer(DaemonDest::Gui, DISKLOG_BROADCAST_TYPE, 0, header, entry, 0);
  BufferFree(entry);
}

void Disklog::WritePlainLog(u32 kind, const void *body, u32 length, u64 time) {
  char *plain = nullptr;
  qor_rwlock_wrlock(lock_);
  // The path is copied under the lock, so SetPath may free the old string meanwhile, and the slow
  // decoding and file writing run without the lock.
  if (plain_path_) plain = copy_or_die(plain_path_);
  qor_rwlock_unlock(lock_);
  if (!plain) return;
  log_value_table *values = DecodeValues(kind, body, length);
  char *header_text = PlainLogHeader(plain, kind);
  buffer *texts = nullptr;
  if (header_text) {
    // One byte more than the text, because the append includes the terminating zero.
    texts = new_buffer_or_die(strlen(header_text) + 1);
    if (!BufferAppendStringZ(texts, header_text)) qor_out_of_memory();
  }
  plainlogs_write(plain, time, values, texts);
  BufferFree(texts);
  free(header_text);
  delete values;
  free(plain);
}

log_value_table *Disklog::DecodeValues(u32 kind, const void *body, u32 length) {
  // The translator renders a stored body into rows of label and value.
  void *rows = RefTranslator::DisklogAlloc(log_id_, 1, body, length);
  if (!rows) return nullptr;
  u32 size;
  // The block begins with its own size. It is copied out rather than read through a cast, which
  // would presume an aligned u32 there.
  memcpy(&size, rows, sizeof size);
  log_value_table *table = new log_value_table;
  if (!log_value_table_parse(rows, size, table)) {
    delete table;
    table = nullptr;
  }
  (void)kind;
  free(rows);
  return table;
}

char *Disklog::PlainLogHeader(const char *plain_path, u32) {
  u64 mtime = 0;
  i64 size = 0;
  // A header is due only for a plain log that is missing or empty. Once the first record is
  // written the file has a size, and later calls get null.
  if (qor_path_get_info(plain_path, nullptr, &mtime, &size, nullptr) == 0 && size != 0)
    return nullptr;
  return engine_log_get_text(log_id_, 1, nullptr);
}

char *Disklog::HeaderText() { return engine_log_get_text(log_id_, 1, nullptr); }

void Disklog::AppendInfoBlock(u32 *header, buffer *body) {
  if (!store_) return;
  // Rewinding and reading move the store's one cursor, so the lock is held until the information
  // has been read.
  qor_rwlock_wrlock(lock_);
  disklog_store_rewind(store_);
  scanlog_info *info = scanlog_info_read("", store_);
  qor_rwlock_unlock(lock_);
  if (!info) return;
  const u32 before = static_cast<u32>(BufferLength(body));
  const u32 added = scanlog_summary_binary(body, info);
  scanlog_info_free(info);
  if (added == 0) return;
  header[7] = added;
  // The block's place counts from the start of the header: with header[0] at 40, 100 bytes already
  // in body and 60 added, header[6] becomes 140 and header[7] 60. If nothing is added, both stay
  // as they were.
  header[6] = header[0] + before;
}

void Disklog::AppendBody(disklog_record_view *view, buffer *out) {
  // The fixed words come first, then words[5] bytes of body; with a length of 0 the body pointer
  // is not touched.
  if (!BufferAppend(out, view->words, DISKLOG_ENTRY_HEADER_SIZE) ||
      (view->words[5] && !BufferAppend(out, view->body, view->words[5])))
    qor_out_of_memory();
}

void Disklog::SetPath(const char *plain_path) {
  // Copied before the lock and the old string freed after it, which keeps the locked part to a
  // pointer swap. Null ends the plain copy.
  char *copy = plain_path ? copy_or_die(plain_path) : nullptr;
  qor_rwlock_wrlock(lock_);
  char *old = plain_path_;
  plain_path_ = copy;
  qor_rwlock_unlock(lock_);
  free(old);
}

int Disklog::GetIndexEntry(u32 index, u64 *offset, u32 *kind, u32 *id) {
  if (!store_) return kNoStore;
  const int rc = disklog_store_get_index_entry(store_, index, offset, kind, id);
  if (rc != 0) log_file_event(kLookupFailedEvent, "File", path_);
  return rc;
}

int Disklog::RewriteRecord(u32 id, u64 offset, const void *data, u32 length) {
  if (!store_) return kNoStore;
  const int rc = disklog_store_rewrite_payload(store_, id, offset, data, length);
  if (rc != 0) log_file_event(kStoreFailedEvent, "File", path_);
  return rc;
}

int Disklog::Flush(bool with_header) {
  return store_ ? disklog_store_flush(store_, with_header) : kNoStore;
}

int Disklog::DeleteRecords(u32 count, const u32 *values) {
  return store_ ? disklog_store_delete_values(store_, count, values) : kNoStore;
}

int Disklog::Clear() { return store_ ? disklog_store_clear(store_) : kNoStore; }

void Disklog::Maintain(u64 cutoff, u32 percent) {
  if (!store_) return;
  if (cutoff != 0) {
    const int rc = disklog_store_delete_older_than(store_, cutoff);
    // Having found nothing old enough is no failure and goes on to the compaction check; a real
    // failure stops here and leaves the file uncompacted.
    if (rc != 0 && rc != QOR_E_NOTHING_TODO) {
      log_store_failure(kStoreFailedEvent, path_, rc);
      return;
    }
  }
  if (percent == 0) return;
  const u32 deleted = disklog_store_deleted_count(store_);
  const u32 count = disklog_store_record_count(store_);
  // Whole percents, rounded down: with a limit of 12, 51 deleted of 400 is 12 and stays, 52 is 13
  // and compacts. The u64 keeps the product from wrapping, which 32 bits would do above 42949672
  // deleted records.
  if (count == 0 || u64{deleted} * 100 / count <= percent) return;
  const int rc = disklog_store_compact(store_);
  if (rc != 0) log_store_failure(kStoreFailedEvent, path_, rc);
}

buffer *Disklog::ReadLast(u32 n) {
  if (!store_) return nullptr;
  // The walk moves the store's one cursor, so readers exclude each other.
  qor_rwlock_wrlock(lock_);
  disklog_store_rewind(store_);
  const u32 count = disklog_store_record_count(store_);
  // With 10 records and n = 3 the cursor passes 7. The first test keeps count - n from wrapping
  // below zero when fewer than n records exist.
  for (u32 skipped = 0; count > n && skipped < count - n; skipped++) {
    const int rc = disklog_store_skip(store_);
    if (rc != 0) {
      qor_rwlock_unlock(lock_);
      log_store_failure(kSkipFailedEvent, path_, rc);
      return nullptr;
    }
  }
  // From here on the result is a buffer the caller frees, perhaps an empty one; null is left for a
  // missing store or a failed skip.
  buffer *out = new_buffer_or_die(1024);
  void *body = nullptr;
  u32 capacity = 0;
  u32 kind = 0;
  u64 time = 0;
  u32 value = 0;
  bool deleted = false;
  u32 length = 0;
  // The body block is reused and grown from record to record, so an entry must be copied out
  // before the next read, and one free after the loop is enough.
  while (disklog_read_record(store_, &kind, &time, &value, &deleted, &body, &capacity, &length)) {
    // Deleted records among the last n are passed over and not replaced by older ones, so fewer
    // than n entries can come back.
    if (deleted) continue;
    // The time is passed on just as the store holds it, not turned into Unix seconds as in
    // Broadcast.
    disklog_record_view view{{static_cast<u32>(time), static_cast<u32>(time >> 32), value, 0, 0,
                              length, 0},
                             kVariantRaw,
                             nullptr,
                             body};
    AppendBody(&view, out);
  }
  qor_rwlock_unlock(lock_);
  free(body);
  return out;
}

void Disklog::Unlink() {
  // Only the name is removed; the store object stays open until the destructor closes it.
  if (path_) qor_file_delete(path_, nullptr);
}

buffer *DisklogVeltra::BuildRecord(u32 kind, const void *body, u32 length, u64 time, u32 flags,
                                   u32 value) {
  u32 capacity = kTranslateFirstSize;
  std::vector<u8> encoded(capacity);
  u32 rc = engine_log_encode(disklog_engine(), LogId(), kind, body, length, encoded.data(),
                             &capacity);
  // A second try with the capacity the engine asked for, provided it is larger than the first and
  // within the limit. Otherwise rc keeps its failure and the function ends with null.
  if (rc == ENGINE_LOG_BUFFER_SMALL && capacity > encoded.size() &&
      capacity <= kEncodedRecordMax) {
    encoded.resize(capacity);
    rc = engine_log_encode(disklog_engine(), LogId(), kind, body, length, encoded.data(),
                           &capacity);
  }
  if (rc == ENGINE_LOG_BODY_UNCHANGED)
    return BuildImage(DISKLOG_FILE_MAGIC, kind, body, length, time, flags, value);
  // Null makes ForwardRecord give up on the agent, but AppendEx still stores the record, since its
  // append does not use this image.
  if (rc != 0 || capacity > encoded.size()) return nullptr;
  return BuildImage(DISKLOG_FILE_MAGIC, kind, encoded.data(), capacity, time, flags, value);
}

log_value_table *DisklogVeltra::DecodeValues(u32 kind, const void *body, u32 length) {
  return engine_log_decode(disklog_engine(), LogId(), kind, 1, body, length);
}

void DisklogVeltra::AppendBody(disklog_record_view *view, buffer *out) {
  disklog_expand_record(out, view, 1, DISKLOG_KIND_THREAT, 1);
}
