// Allocation and formatting that end the process instead of failing.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/event_log.h"
#include "platform/list.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"
#include "platform/qor_vasprintf.h"

namespace {
constexpr u32 kOutOfMemoryEvent = 0x14100002;

// A size of 0 is raised to 1 because malloc(0) may return null, which would then look like
// exhausted memory.
void *alloc_or_abort(size_t n) {
  void *p = malloc(n ? n : 1);
  if (!p) qor_out_of_memory();
  return p;
}
}  // namespace

char *strdup_or_abort(const char *s) {
  return s ? static_cast<char *>(memdup_or_abort(s, strlen(s) + 1)) : nullptr;
}

void *memdup_or_abort(const void *src, size_t n) {
  if (!src) return nullptr;
  void *p = alloc_or_abort(n);
  memcpy(p, src, n);
  return p;
}

// memchr stops at len, so buf needs no terminator of its own. The five bytes "ab\0cd" give n = 2
// and a three-byte string.
char *strndup_or_abort(const void *buf, size_t len) {
  const void *nul = memchr(buf, 0, len);
  const size_t n =
      nul ? static_cast<size_t>(static_cast<const char *>(nul) - static_cast<const char *>(buf))
          : len;
  char *p = static_cast<char *>(alloc_or_abort(n + 1));
  memcpy(p, buf, n);
  p[n] = '\0';
  return p;
}

char *strconcat_or_abort(const char *a, const char *b) {
  const size_t la = strlen(a), lb = strlen(b);
  char *p = static_cast<char *>(alloc_or_abort(la + lb + 1));
  memcpy(p, a, la);
  // lb + 1 brings b's terminator along: "ab" and "cd" fill the five bytes allocated.
  memcpy(p + la, b, lb + 1);
  return p;
}

void exit_out_of_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
  // _exit runs no atexit handlers and flushes no stdio buffers, work that might itself need
  // memory.
  _exit(71);
}

int vformat_new_string_or_exit(char **out, const char *fmt, va_list ap) {
  const int n = qor_vasprintf(out, fmt, ap);
  // A negative result for whatever reason ends here, so callers get a length of 0 or more.
  if (n < 0) exit_out_of_memory();
  return n;
}

int format_new_string_or_exit(char **out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vformat_new_string_or_exit(out, fmt, ap);
  va_end(ap);
  return n;
}

// Each text is copied before it is inserted, so the caller keeps its own strings.
void string_list_add_pair(struct_list *list, const char *name, const char *value) {
  for (const char *text : {name, value})
    if (ListTryInsertAfter(list, nullptr, strdup_or_abort(text)) != 0) exit_out_of_memory();
}
