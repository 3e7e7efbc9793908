// File helpers: a failed call is reported once with the file's name and
// the layer's error; the layer's interrupted-call error is retried.
#include "daemon/services/file_helpers.h"

#include <cstring>

#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"

namespace {

// Wraps the platform layer's reads and writes in loops that retry interrupted calls and log other
// failures as an event. The copies are built from the single read and the full write, the search
// from the single read, so they inherit both the retry and the reporting. The event is written
// where a read, write or seek fails; callers above that only pass on -1.
constexpr u32 kReadEvent = 0x1510005A;
constexpr u32 kSeekEvent = 0x1510005B;
constexpr u32 kWriteEvent = 0x1510005E;
constexpr unsigned kWindow = 16384;

void report(u32 event_id, const char *name) {
  EventLogArg file("File", name);
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
}

bool interrupted() { return qor_lasterr_code() == QOR_E_INTERRUPTED; }

i64 seek_logged(_qor_file_t_ *file, const char *name, i64 offset, int whence) {
  const i64 pos = qor_file_seek(file, offset, whence);
  if (pos < 0) report(kSeekEvent, name);
  return pos;
}

}  // namespace

unsigned stream_write_all(_qor_file_t_ *file, const char *name, const void *data,
                          unsigned length) {
  unsigned done = 0;
  while (done < length) {
    const ssize_t n = qor_file_write(file, static_cast<const char *>(data) + done, length - done);
    if (n >= 0) {
      done += static_cast<unsigned>(n);
      continue;
    }
    if (interrupted()) continue;
    report(kWriteEvent, name);
    break;
  }
  return done;
}

int stream_read_some(_qor_file_t_ *file, const char *name, void *data, unsigned *length) {
  if (*length == 0) return 0;
  while (true) {
    const ssize_t n = qor_file_read(file, data, *length);
    if (n > 0) {
      *length = static_cast<unsigned>(n);
      return static_cast<int>(n);
    }
    if (n == 0) return 0;
    if (interrupted()) continue;
    report(kReadEvent, name);
    return -1;
  }
}

int stream_copy(_qor_file_t_ *dst, const char *dst_name, _qor_file_t_ *src, const char *src_name,
                unsigned limit) {
  if (!dst || !src) return -1;
  static_assert(kWindow <= 0x7FFFFFFF, "window fits an int");
  char chunk[kWindow];
  unsigned copied = 0;
  while (true) {
    // Comparing the remainder, not copied + kWindow, keeps the unsigned sum from wrapping near a
    // limit of 0xFFFFFFFF. With a limit of 40000 and full reads, want is 16384, 16384, 7232 and
    // then 0, which ends the loop without another read.
    unsigned want = limit - copied < kWindow ? limit - copied : kWindow;
    const int n = want ? stream_read_some(src, src_name, chunk, &want) : 0;
    if (n < 0) return -1;
    if (n == 0) return static_cast<int>(copied);
    if (stream_write_all(dst, dst_name, chunk, static_cast<unsigned>(n)) !=
        static_cast<unsigned>(n))
      return -1;
    copied += static_cast<unsigned>(n);
  }
}

int file_copy_whole(_qor_file_t_ *dst, const char *dst_name, _qor_file_t_ *src,
                    const char *src_name) {
  // Done before the truncation, so a source that cannot seek leaves the destination's content
  // intact.
  if (seek_logged(src, src_name, 0, SEEK_SET) < 0) return -1;
  if (qor_file_truncate(dst, 0) != 0) return -1;
  if (stream_copy(dst, dst_name, src, src_name, 0xFFFFFFFFu) < 0) return -1;
  if (seek_logged(dst, dst_name, 0, SEEK_SET) < 0) return -1;
  return 0;
}

int stream_find(_qor_file_t_ *file, const char *name, const void *pattern,
                unsigned pattern_length) {
  // A tail kept for a boundary match must leave room to read into.
  if (pattern_length == 0 || pattern_length >= kWindow) return -1;
  // Window[0] stands for the file byte at window_start throughout, which turns a hit's index into
  // a file offset.
  i64 window_start = seek_logged(file, name, 0, SEEK_CUR);
  if (window_start < 0) return -1;
  char window[kWindow];
  unsigned filled = 0;
  while (true) {
    unsigned want = kWindow - filled;
    const int n = stream_read_some(file, name, window + filled, &want);
    if (n <= 0) return -1;
    filled += static_cast<unsigned>(n);
    const void *hit = memmem(window, filled, pattern, pattern_length);
    if (hit) return static_cast<int>(window_start + (static_cast<const char *>(hit) - window));
    // A short read (a pipe) keeps filling the same window, so a match that
    // straddles two reads is still found.
    if (filled < kWindow) continue;
    // The last pattern_length - 1 bytes are too few to hold a match but may begin one. With a
    // 17-byte pattern, 16 bytes stay and window_start moves on by 16368, so a match at 16376 sits
    // at index 8 of the next window.
    const unsigned keep = pattern_length - 1;
    memmove(window, window + filled - keep, keep);
    window_start += filled - keep;
    filled = keep;
  }
}
