// The daily log file: one file per local day, named by a strftime pattern.
#include <cstdio>

#include "platform/lasterr.h"
#include "platform/qor_time.h"
#include "scache/logging.h"

namespace ScanCache {

namespace {

// Local midnight of the day that contains t; t itself when it cannot be
// computed, which only delays the next file change.
i64 local_midnight(i64 t) {
  qor_tm tm;
  if (qor_localtime(t, &tm) != 0) return t;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  i64 midnight;
  if (qor_tm_to_time_local(&tm, &midnight) != 0) return t;
  return midnight;
}

}  // namespace

FileLogger::FileLogger(const char *pattern, LogClock clock)
    : pattern_(pattern), clock_(clock ? clock : qor_time) {}

FileLogger::~FileLogger() { qor_file_close(file_); }

void FileLogger::Write(const char *text, size_t length) {
  i64 today = local_midnight(clock_());
  if (file_ && day_start_ < today) {
    qor_file_close(file_);
    file_ = nullptr;
  }

  if (!file_) {
    char path[4096];
    if (qor_strftime(path, sizeof path, pattern_.c_str(), today, 0) != 0) {
      fprintf(stderr, "Failed to create file name from pattern '%s'\n", pattern_.c_str());
      return;
    }
    file_ = qor_file_open(path, nullptr, QOR_ACCESS_WRITE, QOR_OPEN_ALWAYS);
    if (!file_) {
      fprintf(stderr, "Failed to create log file '%s': %s\n", path, qor_lasterr_text());
      return;
    }
    qor_file_seek(file_, 0, SEEK_END);
    day_start_ = today;
  }
  qor_file_write(file_, text, length);
}

void FileLogger::Flush() {
  if (file_) qor_file_flush(file_);
}

}  // namespace ScanCache
