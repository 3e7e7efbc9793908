// The scan-cache server's own text log: level-filtered lines
// "YYYY/MM/DD HH:MM:SS|LEVEL|text\n" handed to a list of loggers (standard
// error at start-up, one file per local day once the program is running).
// Lines of one kind (one format) are paced: a few a second, and one line
// saying how many were left out once that second is over, so that a flood
// of bad datagrams cannot fill the disk.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/qor_file.h"
#include "platform/types.h"

namespace ScanCache {

enum LogLevel : int {
  kLogCritical = 0,
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 3,
  kLogDebug = 4,
};

// Wall clock in Unix seconds; replaceable so tests can move through days.
using LogClock = i64 (*)();

class Logger {
 public:
  virtual void Write(const char *text, size_t length) = 0;
  virtual void Flush() = 0;
  virtual ~Logger() = default;
};

class ConsoleLogger : public Logger {
 public:
  void Write(const char *text, size_t length) override;
  void Flush() override {}
};

// Writes to the file named by formatting the strftime pattern at local
// midnight of the current day; a new day switches to a new file. The file is
// opened on the first line, and again on every line while opening fails.
class FileLogger : public Logger {
 public:
  explicit FileLogger(const char *pattern, LogClock clock = nullptr);
  ~FileLogger() override;
  void Write(const char *text, size_t length) override;
  void Flush() override;

 private:
  std::string pattern_;
  LogClock clock_;
  _qor_file_t_ *file_ = nullptr;
  i64 day_start_ = 0;
};

class Logging {
 public:
  // Lines of one kind written in one second of the clock; the rest of that
  // second are counted, not written.
  static constexpr u32 kLinesPerKind = 5;

  Logging();
  ~Logging();
  Logging(const Logging &) = delete;
  Logging &operator=(const Logging &) = delete;

  // True when a line of this level would be written; callers with costly
  // arguments test it first.
  bool Enabled(int level) const { return level_ >= level && !loggers_.empty(); }

  void critical(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char *format, ...) __attribute__((format(printf, 2, 3)));

  void SetLevel(int level) { level_ = level; }
  int Level() const { return level_; }
  // Deletes every logger and keeps only this one, which the list then owns;
  // the lines left out so far are counted in the old log.
  void SetLogger(Logger *logger);
  // Writes the lines left out in seconds that are over, then flushes.
  void FlushAll();
  // Time source of the line stamps and the paces; none restores the system
  // clock. The paces start afresh.
  void SetClock(LogClock clock);

 private:
  // How many lines of one kind (format and level) the current second of it
  // has seen.
  struct Pace {
    const char *format;
    int level;
    i64 second;
    u32 written;
    u32 left_out;
  };
  // The pace of format's kind in the second now.
  Pace &PaceOf(const char *format, int level, i64 now);
  // The line about the pace's left-out lines, once its second is over.
  void ReportLeftOut(Pace &pace, i64 now);
  void WriteLeftOut(const Pace &pace, i64 now);
  void Line(int level, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
  void Compose(int level, i64 now, const char *format, ...) __attribute__((format(printf, 4, 5)));
  void ComposeV(int level, i64 now, const char *format, va_list args)
      __attribute__((format(printf, 4, 0)));
  void DeleteLoggers();

  int level_ = kLogInfo;
  LogClock clock_;
  std::vector<Logger *> loggers_;
  // One per format the program logged with: a bounded set.
  std::vector<Pace> paces_;
  // The second whose first line reported the left-out lines of all kinds.
  i64 swept_second_ = 0;
};

// The process's one logging object: level INFO and a console logger until
// the program installs its file logger.
extern Logging logging;

// 40 uppercase hexadecimal digits of a 20-byte key, the form every store
// message prints.
struct KeyHex {
  explicit KeyHex(const u8 *key);
  char text[41];
};

}  // namespace ScanCache
