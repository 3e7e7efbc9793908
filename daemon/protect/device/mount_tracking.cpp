// The mount table: requests 45 and 46, the two tables of the last report and
// the device index's readers. The mount mutex serialises the requests and
// the mount list; the index lock only guards which device index is current.
#include "daemon/protect/device/mount_tracking.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/protect/mount_info.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

// Keeps the last mount report as two trees built from one message: device_index, ordered by device
// number alone for scans, and mount_list, ordered by device and then two texts for replies.
// mount_set_request replaces both, confirms to the sender and broadcasts the new list;
// mount_get_request sends that list to one client. Scans stay off the mount mutex: mount_info_get
// lends a counted reference to the index, mount_info_device_is_external looks a device up in it,
// and mount_info_put gives the reference back once the index is superseded.
constexpr u32 kSetType = 45;
constexpr u32 kGetType = 46;
constexpr u32 kHeaderWords = 9;
constexpr u32 kHeaderSize = kHeaderWords * 4;
constexpr u32 kMinimumRequestSize = 24;
constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kExternalClass = 2;

pthread_mutex_t mount_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t index_lock = PTHREAD_RWLOCK_INITIALIZER;
// Both hold one reference of their own. The index is replaced under
// index_lock; it is atomic so that a scan holding the current one learns so
// without the lock.
std::atomic<MountInfo *> device_index{nullptr};
MountInfo *mount_list = nullptr;    // under mount_mutex
// Starts at 0 and must be exceeded, so the first report needs a sequence of at least 1.
u64 last_sequence = 0;              // under mount_mutex

// A failed lock call ends the process, because going on would touch the tables unguarded.
void check(int rc) {
  if (rc != 0) abort();
}

// The mutex is not recursive: helpers such as mount_list_ref and mount_list_build_reply rely on
// the caller's lock and must not take another.
class MountLock {
 public:
  MountLock() { check(pthread_mutex_lock(&mount_mutex)); }
  ~MountLock() { check(pthread_mutex_unlock(&mount_mutex)); }
  MountLock(const MountLock &) = delete;
  MountLock &operator=(const MountLock &) = delete;
};

MountInfo *current_index() {
  return device_index.load(std::memory_order_acquire);
}

// Compares instead of subtracting, as a 64-bit difference need not fit an int: 0x100000000 - 0
// would be cut to 0 and look equal.
int compare_dev(dev_t a, dev_t b) {
  const u64 x = a, y = b;
  return x > y ? 1 : x < y ? -1 : 0;
}

// A missing text sorts like an empty one, which also keeps null away from strcmp.
int compare_text(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

// The tree owns the entries copied into it and frees them through mount_entry_free; count receives
// the unpacker's return value.
btree *decode(const IpcMessageHeader *msg, btree_cmp_fn order, u32 *count) {
  btree *tree = BtreeNew(nullptr, order, mount_entry_free);
  if (!tree) qor_out_of_memory();
  *count = ipc_unpack_mount_list(msg, mount_entry_copy_insert, tree);
  return tree;
}

MountInfo *mount_list_ref() {
  if (mount_list) mount_list->Ref();
  return mount_list;
}

// The client's text for a debug line, control characters escaped.
std::string printable(const char *text, const char *absent) {
  if (!text) return absent;
  std::string out;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c) {
    // A newline becomes the four characters \x0A, which with the NUL fill escaped exactly. Bytes
    // from 0x80 up pass unchanged, so UTF-8 text survives.
    if (*c < 0x20 || *c == 0x7F) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", *c);
      out += escaped;
    } else {
      out += static_cast<char>(*c);
    }
  }
  return out;
}

// Any value but 0 and 2 reads as external. This is for the log only; scans decide by media_class
// instead.
const char *location_name(u32 location) {
  return location == 0 ? "internal" : location == 2 ? "unknown_type" : "external";
}

void log_mount_list(const MountInfo *list) {
  // Checked first so that the walk and the escaping cost nothing while debug events are off.
  if (!(log_zorvs_s.class_mask & EVENT_CLASS_DEBUG)) return;
  for (btree_node *node = BtreeFirst(list->Entries()); node; node = BtreeNext(node)) {
    const auto *e = static_cast<const MountEntry *>(BtreeNodeData(node));
    event_log_printf(EVENT_TARGET_STDERR | EVENT_TARGET_SYSLOG, EVENT_CLASS_DEBUG, "debug",
                     "%u:%u %s %s %s %s %s %s  %s flags = %x", major(e->dev), minor(e->dev),
                     printable(e->text[3], "").c_str(), printable(e->text[1], "").c_str(),
                     printable(e->text[0], "").c_str(), printable(e->text[4], "").c_str(),
                     printable(e->text[5], "").c_str(), printable(e->text[2], "no device").c_str(),
                     location_name(e->location), e->flags);
  }
}

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

}  // namespace

// Two mounts of one device stay apart unless text[1] and text[2] match too.
int cmp_media_info(const void *a, const void *b) {
  const auto *x = static_cast<const MountEntry *>(a);
  const auto *y = static_cast<const MountEntry *>(b);
  if (const int by_dev = compare_dev(x->dev, y->dev)) return by_dev;
  if (const int by_text2 = compare_text(x->text[1], y->text[1])) return by_text2;
  return compare_text(x->text[2], y->text[2]);
}

int mount_dev_compare(const void *a, const void *b) {
  return compare_dev(static_cast<const MountEntry *>(a)->dev,
                     static_cast<const MountEntry *>(b)->dev);
}

// Every text is duplicated, so the entry does not depend on the message's memory; an absent text
// stays null.
void mount_entry_copy_insert(const ipc_mount_record *record, void *tree) {
  auto *entry = static_cast<MountEntry *>(calloc(1, sizeof(MountEntry)));
  if (!entry) qor_out_of_memory();
  for (int i = 0; i < 6; ++i)
    entry->text[i] = record->text[i] ? strdup_or_abort(record->text[i]) : nullptr;
  entry->location = record->b;
  entry->flags = record->c;
  entry->media_class = record->a;
  entry->reserved = record->d;
  entry->dev = record->device;
  if (BtreeInsert(static_cast<btree *>(tree), entry, 1) < 0) qor_out_of_memory();
}

void mount_entry_free(void *entry) {
  auto *e = static_cast<MountEntry *>(entry);
  if (!e) return;
  for (char *text : e->text) free(text);
  free(e);
}

// Call with mount_mutex held. Without a list the reply is a bare header with a count of 0 and an
// untouched payload.
void mount_list_build_reply(u32 *header, u32 handle, buffer *payload) {
  memset(header, 0, kHeaderSize);
  header[0] = kHeaderSize;
  header[1] = kGetType;
  header[2] = handle;
  MountInfo *list = mount_list_ref();
  if (!list) return;
  header[6] = list->Count();
  for (btree_node *node = BtreeFirst(list->Entries()); node; node = BtreeNext(node)) {
    const auto *e = static_cast<const MountEntry *>(BtreeNodeData(node));
    ipc_mount_record record{};
    record.device = e->dev;
    for (int i = 0; i < 6; ++i) record.text[i] = e->text[i];
    record.a = e->media_class;
    record.b = e->location;
    record.c = e->flags;
    record.d = e->reserved;
    ipc_list_add_mount(header, payload, &record);
  }
  list->Unref();
}

void mount_set_request(DaemonCon *con, const IpcMessageHeader *msg, u64 sequence) {
  if (msg->size < kMinimumRequestSize || msg->id != kSetType)
    return refuse(con, msg, "SET_CURRENT_MOUNT");
  // Held to the end, so the broadcasts leave in the same order as the lists are replaced.
  MountLock hold;
  // A report a worker reaches late never replaces a newer one.
  if (last_sequence >= sequence) return;
  last_sequence = sequence;

  u32 count = 0;
  // The message is decoded once per tree because each tree frees its own entries; shared ones
  // would be freed twice.
  btree *by_device = decode(msg, mount_dev_compare, &count);
  auto *index = new MountInfo(by_device, count);
  check(pthread_rwlock_wrlock(&index_lock));
  MountInfo *superseded = device_index.exchange(index, std::memory_order_acq_rel);
  check(pthread_rwlock_unlock(&index_lock));
  // Drops only the global's reference; a scan that took its own under the read lock keeps the old
  // index alive.
  if (superseded) superseded->Unref();

  btree *ordered = decode(msg, cmp_media_info, &count);
  auto *list = new MountInfo(ordered, count);
  if (mount_list) mount_list->Unref();
  mount_list = list;
  log_mount_list(list);

  daemon_send_string(con, kSetType, msg->sender_value, nullptr, nullptr);
  u32 header[kHeaderWords];
  buffer *payload = BufferNew(256);
  if (!payload) qor_out_of_memory();
  // Handle 0, since the broadcast answers no particular request.
  mount_list_build_reply(header, 0, payload);
  daemon_send_buffer(DaemonDest::Gui, kGetType, 0, header, payload, 0);
  BufferFree(payload);
}

void mount_get_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kMinimumRequestSize || msg->id != kGetType)
    return refuse(con, msg, "GET_CURRENT_MOUNT");
  MountLock hold;
  u32 header[kHeaderWords];
  buffer *payload = BufferNew(256);
  if (!payload) qor_out_of_memory();
  // The sender's own value goes back as the handle, so the client can match the reply to its
  // request.
  mount_list_build_reply(header, msg->sender_value, payload);
  daemon_send_buffer(con, kGetType, msg->sender_value, header, payload);
  BufferFree(payload);
}

MountInfo *mount_info_get(MountInfo *held) {
  // Every scan asks (also without an index); the index rarely changes.
  if (held == current_index()) return held;
  check(pthread_rwlock_rdlock(&index_lock));
  MountInfo *current = device_index.load(std::memory_order_acquire);
  // The reference is taken inside the read lock; otherwise the writer could swap the index out and
  // drop its last reference between the load and this call.
  if (current) current->Ref();
  check(pthread_rwlock_unlock(&index_lock));
  if (held) mount_info_put(held);
  return current;
}

int mount_info_put(MountInfo *table) {
  // While the table is still current the caller keeps its reference and gets 0; passing the table
  // to mount_info_get later returns it without counting again. Only a result of 1 means the
  // reference is gone.
  if (!table || table == current_index()) return 0;
  table->Unref();
  return 1;
}

bool mount_info_is_external(const MountInfo *table, const char *path) {
  struct stat st;
  // stat follows symbolic links, so the device is that of the target; a path that cannot be
  // examined counts as not external.
  return table && path && stat(path, &st) == 0 && mount_info_device_is_external(table, st.st_dev);
}

bool mount_info_device_is_external(const MountInfo *table, dev_t device) {
  if (!table) return false;
  MountEntry key{};
  // The device is the only field mount_dev_compare reads, so the rest of the key can stay zero.
  key.dev = device;
  const auto *entry =
      static_cast<const MountEntry *>(BtreeFind(table->Entries(), &key, mount_dev_compare));
  return entry && entry->media_class == kExternalClass;
}
