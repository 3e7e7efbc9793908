// stdio-backed file handle of the scan-cache log and save file.
#include "scache/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lasterr.h"

namespace ScanCache {

namespace {

// Call it straight after the failing call, before another can change errno; the false it returns
// lets callers fail in one expression.
bool fail_errno() {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return false;
}

}  // namespace

bool File::Open(const char *path, bool write, Disposition disposition) {
  Close();
  int flags = (write ? O_WRONLY : O_RDONLY) | O_CREAT | O_CLOEXEC;
  if (disposition == kCreateAlways) flags |= O_TRUNC;
  int fd = open(path, flags, 0600);
  if (fd < 0) return fail_errno();
  // fdopen does not truncate, even with "w": under kOpenAlways the old contents stay and writing
  // starts at offset 0 until Seek moves it.
  stream_ = fdopen(fd, write ? "w" : "r");
  if (!stream_) {
    fail_errno();
    close(fd);
    return false;
  }
  return true;
}

bool File::OpenReplacement(const char *path) {
  Close();
  // Sharing the target's directory keeps both names on one file system, as rename needs; mkostemp
  // fills in the X's in place.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return fail_errno();
  stream_ = fdopen(fd, "w");
  if (!stream_) {
    fail_errno();
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  temp_path_ = temp;
  target_path_ = path;
  return true;
}

bool File::Commit() {
  if (!stream_ || temp_path_.empty()) return false;
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  bool ok = fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
  if (!ok) fail_errno();
  // The stream is closed even after a failed flush; testing ok keeps the first error from being
  // overwritten.
  if (fclose(stream_) != 0 && ok) ok = fail_errno();
  stream_ = nullptr;
  if (ok && rename(temp_path_.c_str(), target_path_.c_str()) != 0) ok = fail_errno();
  if (!ok) unlink(temp_path_.c_str());
  temp_path_.clear();
  target_path_.clear();
  return ok;
}

bool File::Close() {
  if (!stream_) return true;
  bool ok = fclose(stream_) == 0 || fail_errno();
  stream_ = nullptr;
  // A path still set here means Commit has not run, so the replacement is dropped and the target
  // stays untouched.
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    temp_path_.clear();
    target_path_.clear();
  }
  return ok;
}

ssize_t File::Read(void *buf, size_t length) {
  size_t got = fread(buf, 1, length, stream_);
  // An error after some bytes gives a short count, not -1.
  if (got == 0 && ferror(stream_)) {
    fail_errno();
    return -1;
  }
  return static_cast<ssize_t>(got);
}

bool File::Write(const void *data, size_t length) {
  if (fwrite(data, 1, length, stream_) == length) return true;
  return fail_errno();
}

i64 File::Seek(i64 offset, int whence) {
  if (fseeko(stream_, offset, whence) != 0) {
    fail_errno();
    return -1;
  }
  off_t pos = ftello(stream_);
  if (pos < 0) fail_errno();
  return pos;
}

i64 File::Size() {
  struct stat st;
  if (fstat(fileno(stream_), &st) != 0) {
    fail_errno();
    return -1;
  }
  return st.st_size;
}

bool File::Flush() { return fflush(stream_) == 0 || fail_errno(); }

}  // namespace ScanCache
