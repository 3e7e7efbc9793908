// Line building and the logger list of the scan-cache log.
#include "scache/logging.h"

#include <cstdio>
#include <cstring>

#include "platform/qor_time.h"

namespace ScanCache {

Logging logging;

namespace {

const char *const kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

// Longest line text before its LF.
constexpr size_t kMaxLineText = 1022;

}  // namespace

void ConsoleLogger::Write(const char *text, size_t length) { fwrite(text, 1, length, stderr); }

Logging::Logging() : clock_(qor_time) { loggers_.push_back(new ConsoleLogger); }

Logging::~Logging() { DeleteLoggers(); }

void Logging::DeleteLoggers() {
  for (Logger *logger : loggers_) delete logger;
  loggers_.clear();
}

void Logging::SetLogger(Logger *logger) {
  DeleteLoggers();
  loggers_.push_back(logger);
}

void Logging::FlushAll() {
  for (Logger *logger : loggers_) logger->Flush();
}

void Logging::SetClock(LogClock clock) { clock_ = clock ? clock : qor_time; }

void Logging::Line(int level, const char *format, va_list args) {
  char stamp[64];
  if (qor_strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", clock_(), 0) != 0) stamp[0] = '\0';

  char line[1024];
  int head = snprintf(line, sizeof line, "%s|%s|", stamp, kLevelNames[level]);
  if (head < 0) return;
  vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);

  size_t length = strlen(line);
  if (length > kMaxLineText) length = kMaxLineText;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  line[length++] = '\n';
  line[length] = '\0';

  for (Logger *logger : loggers_) logger->Write(line, length);
}

#define SCACHE_LOG_ENTRY(name, level)           \
  void Logging::name(const char *format, ...) { \
    if (!Enabled(level)) return;                \
    va_list args;                               \
    va_start(args, format);                     \
    Line(level, format, args);                  \
    va_end(args);                               \
  }

SCACHE_LOG_ENTRY(critical, kLogCritical)
SCACHE_LOG_ENTRY(error, kLogError)
SCACHE_LOG_ENTRY(warning, kLogWarning)
SCACHE_LOG_ENTRY(info, kLogInfo)
SCACHE_LOG_ENTRY(debug, kLogDebug)

#undef SCACHE_LOG_ENTRY

KeyHex::KeyHex(const u8 *key) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0xF];
  }
  text[40] = '\0';
}

}  // namespace ScanCache
