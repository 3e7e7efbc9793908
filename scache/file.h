// Buffered file handle for the scan-cache log and the store's save file: a
// thin layer over stdio with the open dispositions the two need. Failures
// return false or -1 and set the errno-kind last error.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "platform/types.h"

namespace ScanCache {

class File {
 public:
  enum Disposition {
    kCreateAlways = 2,  // create or truncate
    kOpenAlways = 4,    // create when missing, keep the contents
  };

  File() = default;
  ~File() { Close(); }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  // New files get mode 0600 (before the umask).
  bool Open(const char *path, bool write, Disposition disposition);
  // Opens a new, uniquely named file beside path for writing; Commit then
  // moves it over path in one step, Close without Commit removes it.
  bool OpenReplacement(const char *path);
  bool Commit();
  // Closes and reports whether buffered data reached the file.
  bool Close();
  bool IsOpen() const { return stream_ != nullptr; }

  // Bytes read, 0 at end of file, -1 on error.
  ssize_t Read(void *buf, size_t length);
  // The whole length or failure.
  bool Write(const void *data, size_t length);
  // New position or -1; whence as for fseek.
  i64 Seek(i64 offset, int whence);
  // Size on disk; data still buffered for writing is not counted.
  i64 Size();
  bool Flush();

 private:
  FILE *stream_ = nullptr;
  std::string temp_path_;    // replacement being written
  std::string target_path_;  // what it replaces
};

}  // namespace ScanCache
