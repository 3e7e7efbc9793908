// Reading and replacing the deferral file.
#include "daemon/tasks/sched_deferral_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/core/scanner_keys.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

// Reads the deferral file whole into memory and replaces it whole on disk. New content goes to a
// temporary file beside the target, is flushed, and takes the target's name only when every step
// has succeeded. Later failures share one path that removes the temporary file and logs the errno.
constexpr u32 kWriteFailedEvent = 0x1510005E;
constexpr size_t kReadChunk = 65535;

void write_failed(const char *path, int errno_value) {
  EventLogArgErrno reason("Reason", errno_value);
  EventLogArg file("File", path);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWriteFailedEvent, &reason, &file);
}

}  // namespace

std::vector<u8> sched_read_deferral_file() {
  std::vector<u8> bytes;
  const int fd = open(ug_zorvs_daemon_schedfile_deferredtasks, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  for (;;) {
    const size_t had = bytes.size();
    // Grows by a full chunk, then trims to what arrived: 200000 bytes end as 65535 three times,
    // then 3395.
    bytes.resize(had + kReadChunk);
    const ssize_t got = read(fd, bytes.data() + had, kReadChunk);
    bytes.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0 && !(got < 0 && errno == EINTR)) break;
  }
  close(fd);
  return bytes;
}

void sched_write_deferral_file(const std::vector<u8> &bytes) {
  const char *path = ug_zorvs_daemon_schedfile_deferredtasks;
  std::string temporary = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  size_t done = 0;
  int failure = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
      failure = wrote < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  // Flushing before the rename keeps the new name from pointing at unwritten data after a crash.
  if (!failure && fsync(fd) != 0) failure = errno;
  // Close runs even after a failure, but the first error is the one reported.
  if (close(fd) != 0 && !failure) failure = errno;
  if (!failure && rename(temporary.c_str(), path) != 0) failure = errno;
  if (!failure) return;
  unlink(temporary.c_str());
  write_failed(path, failure);
}
