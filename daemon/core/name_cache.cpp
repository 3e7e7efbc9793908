// Id-to-name caches over the system's user and group databases.
#include "daemon/core/name_cache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/btree.h"
#include "platform/event_log.h"
#include "platform/oom.h"
#include "platform/qor_sync.h"

Name *pwname = nullptr;
Name *grname = nullptr;

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr size_t kFallbackBufferSize = 1024;
constexpr size_t kLargestBuffer = 1 << 20;

struct NameEntry {
  u32 id;
  char *name;
};

int entry_order(const void *a, const void *b) {
  const u32 x = static_cast<const NameEntry *>(a)->id;
  const u32 y = static_cast<const NameEntry *>(b)->id;
  return x < y ? -1 : x > y;
}

void entry_release(void *data) {
  auto *entry = static_cast<NameEntry *>(data);
  free(entry->name);
  free(entry);
}

[[noreturn]] void exit_out_of_memory() {
  EventLogArgNull none;
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent, &none);
  _exit(71);
}

char *copy_text(const char *text) {
  char *copy = strdup(text);
  if (!copy) qor_out_of_memory();
  return copy;
}

char *id_text(u32 id) {
  char text[16];
  snprintf(text, sizeof text, "%u", id);
  char *copy = strdup(text);
  if (!copy) exit_out_of_memory();
  return copy;
}

size_t suggested_size(int name) {
  const long size = sysconf(name);
  return size > 0 ? static_cast<size_t>(size) : kFallbackBufferSize;
}

// Calls lookup(buffer, size) -> errno-style result, first with the suggested
// stack buffer, then with doubled heap buffers while it reports ERANGE.
template <class Lookup>
char *resolve(u32 id, size_t size, Lookup lookup) {
  std::vector<char> heap;
  char stack_buffer[kFallbackBufferSize];
  char *buffer = size <= sizeof stack_buffer ? stack_buffer : (heap.resize(size), heap.data());
  for (;;) {
    const char *name = nullptr;
    const int result = lookup(buffer, size, &name);
    if (result == 0 && name) return copy_text(name);
    if (result != ERANGE || size >= kLargestBuffer) return id_text(id);
    size *= 2;
    heap.resize(size);
    buffer = heap.data();
  }
}

}  // namespace

Name::Name() : lock_(qor_rwlock_create()), cache_(BtreeNew(nullptr, entry_order, entry_release)) {
  if (!lock_ || !cache_) exit_out_of_memory();
}

Name::~Name() {
  BtreeFree(cache_);
  qor_rwlock_destroy(lock_);
}

const char *Name::Get(u32 id) {
  const NameEntry key{id, nullptr};
  for (;;) {
    qor_rwlock_rdlock(lock_);
    const auto *found = static_cast<const NameEntry *>(BtreeFind(cache_, &key, nullptr));
    qor_rwlock_unlock(lock_);
    if (found) return found->name;

    auto *entry = static_cast<NameEntry *>(malloc(sizeof(NameEntry)));
    if (!entry) qor_out_of_memory();
    entry->id = id;
    entry->name = Lookup(id);
    qor_rwlock_wrlock(lock_);
    const int inserted = BtreeInsert(cache_, entry, 0);  // a racing entry stays, ours is freed
    qor_rwlock_unlock(lock_);
    if (inserted < 0) exit_out_of_memory();
  }
}

size_t Name::CachedCount() {
  qor_rwlock_rdlock(lock_);
  const size_t count = BtreeCount(cache_);
  qor_rwlock_unlock(lock_);
  return count;
}

char *PWName::Lookup(u32 uid) {
  return resolve(uid, suggested_size(_SC_GETPW_R_SIZE_MAX),
                 [uid](char *buffer, size_t size, const char **name) {
                   passwd entry;
                   passwd *found = nullptr;
                   const int result = getpwuid_r(uid, &entry, buffer, size, &found);
                   if (found) *name = found->pw_name;
                   return result;
                 });
}

char *GRName::Lookup(u32 gid) {
  return resolve(gid, suggested_size(_SC_GETGR_R_SIZE_MAX),
                 [gid](char *buffer, size_t size, const char **name) {
                   group entry;
                   group *found = nullptr;
                   const int result = getgrgid_r(gid, &entry, buffer, size, &found);
                   if (found) *name = found->gr_name;
                   return result;
                 });
}

const char *name_get(Name *cache, u32 id) { return cache->Get(id); }

const char *name_get_text(Name *cache, const char *id_text) {
  if (!id_text) return nullptr;
  return name_get(cache, static_cast<u32>(strtol(id_text, nullptr, 10)));
}
