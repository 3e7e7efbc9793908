// Memory, string, time, sleep and file routines of the antispam component.
#include "daemon/protect/mail/antispam/as_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/protect/mail/antispam/as_result.h"
#include "platform/qor_event.h"
#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "platform/qor_sync.h"

// Wraps memory, time, file, mutex and event calls so that the component sees one set of result
// codes. The memory routines report failure by throwing AS_result, whereas the file routines and
// the create calls return a code, with AS_OK for success. Objects are handed out through a slot,
// which is null when opening or creating failed. as_file_copy is composed of the other file
// routines and passes on their codes.
void *as_malloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) throw AS_result(AS_NO_MEMORY);
  return block;
}

// Strict where free is lenient: a null block throws AS_INTERNAL. The caller's pointer is nulled,
// so freeing it twice throws too.
void as_free(void **block) {
  if (!block || !*block) throw AS_result(AS_INTERNAL);
  free(*block);
  *block = nullptr;
}

// These three skip the library call when n is 0, because the C functions require valid pointers
// even then.
void as_memcpy(void *dst, const void *src, size_t n) { if (n) memcpy(dst, src, n); }
void as_memmove(void *dst, const void *src, size_t n) { if (n) memmove(dst, src, n); }
void as_memset(void *dst, int value, size_t n) { if (n) memset(dst, value, n); }

// Compares as unsigned bytes and returns exactly -1, 0 or 1, where memcmp promises only the sign.
int as_memcmp(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

size_t as_strlen(const char *text) { return strlen(text); }
int as_strcmp(const char *a, const char *b) { return strcmp(a, b); }

int as_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  // The length the full text needs, which may be size or more when the output was cut; negative on
  // a format error.
  return n;
}

// Year in two bytes, low byte first, then month, day, hour, minute and second. 2024 is 0x07E8 and
// is stored as E8 07. The record stays all zero when the local time cannot be obtained.
void as_local_time(u8 record[7]) {
  memset(record, 0, 7);
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return;
  u16 year = static_cast<u16>(local.tm_year + 1900);
  record[0] = static_cast<u8>(year & 0xFF);
  record[1] = static_cast<u8>(year >> 8);
  record[2] = static_cast<u8>(local.tm_mon + 1);
  record[3] = static_cast<u8>(local.tm_mday);
  record[4] = static_cast<u8>(local.tm_hour);
  record[5] = static_cast<u8>(local.tm_min);
  record[6] = static_cast<u8>(local.tm_sec);
}

void as_sleep_ms(int ms) {
  struct timespec span;
  if (ms < 1000) {
    span.tv_sec = 0;
    span.tv_nsec = static_cast<long>(ms) * 1000000L;
  } else {
    // nanosleep rejects a nanosecond part of a full second or more, so longer waits are split:
    // 1500 becomes 1 s and 500000000 ns.
    span.tv_sec = ms / 1000;
    span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  }
  nanosleep(&span, nullptr);
}

bool as_mkdir(const char *path) {
  std::string copy(path);
  // A path that already exists counts as success, so the call can be repeated.
  return qor_dir_create(copy.data()) == 0 || as_file_exists(path);
}

bool as_file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

u32 as_remove(const char *path) {
  // A file that is already absent counts as removed.
  if (unlink(path) == 0 || errno == ENOENT) return AS_OK;
  return AS_REMOVE_FAILED;
}

u32 as_rename(const char *from, const char *to) {
  return rename(from, to) == 0 ? AS_OK : AS_RENAME_FAILED;
}

u32 as_file_create(const char *path, _qor_file_t_ **file) {
  *file = qor_file_open(path, nullptr, QOR_ACCESS_READ_WRITE, QOR_CREATE_ALWAYS);
  return *file ? AS_OK : AS_FILE_OPEN;
}

u32 as_file_open(const char *path, _qor_file_t_ **file, u32 *size, bool writable) {
  *size = 0;
  *file = qor_file_open(path, nullptr, writable ? QOR_ACCESS_READ_WRITE : QOR_ACCESS_READ,
                        QOR_OPEN_EXISTING);
  if (!*file) return AS_FILE_OPEN;
  i64 length = qor_file_get_size(*file);
  // The size must fit a u32. The largest length accepted is 0xFFFFFFFE; a refused file is closed
  // again and its slot nulled.
  if (length < 0 || length >= 0xFFFFFFFFLL) {
    qor_file_close(*file);
    *file = nullptr;
    return AS_FILE_OPEN;
  }
  *size = static_cast<u32>(length);
  return AS_OK;
}

u32 as_file_close(_qor_file_t_ *file) {
  return qor_file_close(file) == 0 ? AS_OK : AS_CLOSE_FAILED;
}

u32 as_file_truncate(_qor_file_t_ *file, u32 size) {
  return qor_file_truncate(file, size) == 0 ? AS_OK : AS_TRUNCATE_FAILED;
}

u32 as_file_seek(_qor_file_t_ *file, u32 position) {
  return qor_file_seek(file, position, 0) == -1 ? AS_SEEK_FAILED : AS_OK;
}

u32 as_file_write(_qor_file_t_ *file, const void *buffer, u32 length) {
  if (length == 0) return AS_OK;
  // A partial write is a failure; the bytes already written stay in the file.
  return qor_file_write(file, buffer, length) == static_cast<ssize_t>(length) ? AS_OK
                                                                             : AS_WRITE_FAILED;
}

// A short read is still AS_OK, so callers must check *read; it is 0 at the end of the file.
u32 as_file_read(_qor_file_t_ *file, void *buffer, u32 length, u32 *read) {
  *read = 0;
  ssize_t n = qor_file_read(file, buffer, length);
  if (n < 0) return AS_READ_FAILED;
  *read = static_cast<u32>(n);
  return AS_OK;
}

// buffer_size must be above 0, since the loop advances by the bytes read. Ten bytes through a
// buffer of 4 go as 4, 4 and 2.
u32 as_file_copy(const char *from, const char *to, void *buffer, u32 buffer_size) {
  _qor_file_t_ *target = nullptr;
  u32 result = as_file_create(to, &target);
  if (result != AS_OK) return result;
  _qor_file_t_ *source = nullptr;
  u32 remaining = 0;
  result = as_file_open(from, &source, &remaining, false);
  if (result != AS_OK) {
    as_file_close(target);
    return result;
  }
  while (remaining > 0) {
    u32 want = remaining < buffer_size ? remaining : buffer_size;
    u32 got = 0;
    result = as_file_read(source, buffer, want, &got);
    // The length was fixed at opening, so fewer bytes than asked for means the source ended early.
    if (result == AS_OK && got != want) result = AS_READ_FAILED;
    if (result == AS_OK) result = as_file_write(target, buffer, got);
    if (result != AS_OK) break;
    remaining -= got;
  }
  // Both files are closed even after an error, and the first failure is the one returned.
  u32 closed = as_file_close(source);
  if (result == AS_OK) result = closed;
  closed = as_file_close(target);
  if (result == AS_OK) result = closed;
  return result;
}

u32 as_mutex_create(_qor_lmutex_t_ **slot) {
  *slot = qor_lmutex_create();
  return *slot ? u32{AS_OK} : u32{AS_OS_OBJECT};
}

// An empty slot is accepted, and nulling it makes a repeated call do nothing.
void as_mutex_destroy(_qor_lmutex_t_ **slot) {
  if (*slot) qor_lmutex_destroy(*slot);
  *slot = nullptr;
}

void as_mutex_lock(_qor_lmutex_t_ *mutex) { qor_lmutex_lock(mutex); }
void as_mutex_unlock(_qor_lmutex_t_ *mutex) { qor_lmutex_unlock(mutex); }

u32 as_event_create(qor_event_group **slot) {
  *slot = qor_event_create(1, 1);
  return *slot ? u32{AS_OK} : u32{AS_OS_OBJECT};
}

void as_event_destroy(qor_event_group **slot) {
  if (*slot) qor_event_destroy(*slot);
  *slot = nullptr;
}

void as_event_set(qor_event_group *event) { qor_event_set(event, 0); }
void as_event_clear(qor_event_group *event) { qor_event_clear(event, 0); }

u32 as_event_wait(qor_event_group *event, int timeout_ms) {
  const int flag = 0;
  // Every nonzero outcome becomes 2, so callers cannot tell a timeout from another failure.
  return qor_event_wait(event, 1, &flag, 0, timeout_ms) == 0 ? 0 : 2;
}
