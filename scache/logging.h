// The scan-cache server's own text log: level-filtered lines
// "YYYY/MM/DD HH:MM:SS|LEVEL|text\n" handed to a list of loggers (standard
// error at start-up, one file per local day once the program is running).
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
  // Deletes every logger and keeps only this one, which the list then owns.
  void SetLogger(Logger *logger);
  void FlushAll();
  // Time source of the line stamps; none restores the system clock.
  void SetClock(LogClock clock);

 private:
  void Line(int level, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
  void DeleteLoggers();

  int level_ = kLogInfo;
  LogClock clock_;
  std::vector<Logger *> loggers_;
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
