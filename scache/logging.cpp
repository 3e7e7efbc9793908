// Line building and the logger list of the scan-cache log.
#include "scache/logging.h"

#include <cstdio>
#include <cstring>

#include "platform/qor_time.h"

namespace ScanCache {

// Writes to stderr until SetLogger replaces the list; its destructor still writes outstanding
// left-out counts at exit.
Logging logging;

namespace {

// ComposeV indexes this by level, so the order must follow the level values.
const char *const kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

// Longest line text before its LF.
constexpr size_t kMaxLineText = 1022;

}  // namespace

void ConsoleLogger::Write(const char *text, size_t length) { fwrite(text, 1, length, stderr); }

Logging::Logging() : clock_(qor_time) { loggers_.push_back(new ConsoleLogger); }

Logging::~Logging() {
  const i64 now = clock_();
  for (const Pace &pace : paces_) WriteLeftOut(pace, now);
  DeleteLoggers();
}

void Logging::DeleteLoggers() {
  for (Logger *logger : loggers_) delete logger;
  loggers_.clear();
}

// Takes ownership: the logger is deleted by the next SetLogger or the destructor, so it must not
// be one already in the list.
void Logging::SetLogger(Logger *logger) {
  // What was left out goes to the log it was left out of; the new log
  // starts its paces afresh.
  const i64 now = clock_();
  for (const Pace &pace : paces_) WriteLeftOut(pace, now);
  paces_.clear();
  swept_second_ = 0;
  DeleteLoggers();
  loggers_.push_back(logger);
}

void Logging::FlushAll() {
  const i64 now = clock_();
  // Kinds last reset in the current second are skipped and go on counting.
  for (Pace &pace : paces_) ReportLeftOut(pace, now);
  for (Logger *logger : loggers_) logger->Flush();
}

Logging::Pace &Logging::PaceOf(const char *format, int level, i64 now) {
  // The first line of a second reports what every kind left out before.
  if (now != swept_second_) {
    for (Pace &pace : paces_) ReportLeftOut(pace, now);
    swept_second_ = now;
  }
  // Kinds are told apart by the format's address, not its text. WriteLeftOut reads that pointer
  // later, so it must stay valid, as a string literal does.
  for (Pace &pace : paces_)
    if (pace.format == format && pace.level == level) return pace;
  paces_.push_back(Pace{format, level, now, 0, 0});
  return paces_.back();
}

void Logging::ReportLeftOut(Pace &pace, i64 now) {
  if (pace.second == now) return;
  WriteLeftOut(pace, now);
  pace.second = now;
  pace.written = 0;
  pace.left_out = 0;
}

void Logging::SetClock(LogClock clock) {
  // Seconds of another clock say nothing about the paces counted so far.
  clock_ = clock ? clock : qor_time;
  // Pending left-out counts are dropped here, not written.
  paces_.clear();
  swept_second_ = 0;
}

void Logging::WriteLeftOut(const Pace &pace, i64 now) {
  if (pace.left_out == 0 || !Enabled(pace.level)) return;
  // The format, not a line: the left-out arguments are never formatted.
  int shown = static_cast<int>(strlen(pace.format));
  while (shown > 0 && (pace.format[shown - 1] == '\n' || pace.format[shown - 1] == '\r')) --shown;
  // Compose bypasses Line, so this notice is not paced itself. The format is passed as an
  // argument, so its own % signs print unchanged.
  Compose(pace.level, now, "%u more lines like \"%.*s\" left out", pace.left_out, shown,
          pace.format);
}

void Logging::Line(int level, const char *format, va_list args) {
  const i64 now = clock_();
  Pace &pace = PaceOf(format, level, now);
  // Past the limit a line is only counted, which spares formatting it.
  if (pace.written == kLinesPerKind) {
    ++pace.left_out;
    return;
  }
  ++pace.written;
  ComposeV(level, now, format, args);
}

void Logging::Compose(int level, i64 now, const char *format, ...) {
  va_list args;
  va_start(args, format);
  ComposeV(level, now, format, args);
  va_end(args);
}

void Logging::ComposeV(int level, i64 now, const char *format, va_list args) {
  char stamp[64];
  if (qor_strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", now, 0) != 0) stamp[0] = '\0';

  char line[1024];
  // The head is at most 63 + 8 + 2 = 73 characters, so the size left for the message cannot wrap
  // below zero.
  int head = snprintf(line, sizeof line, "%s|%s|", stamp, kLevelNames[level]);
  if (head < 0) return;
  vsnprintf(line + head, sizeof line - static_cast<size_t>(head), format, args);

  size_t length = strlen(line);
  // Leaves room for LF and NUL: a 2000-character message is cut to 1023 by vsnprintf, then to 1022
  // here, and the two terminators fill the 1024 bytes exactly.
  if (length > kMaxLineText) length = kMaxLineText;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  line[length++] = '\n';
  line[length] = '\0';

  for (Logger *logger : loggers_) logger->Write(line, length);
}

// The level is tested before Line runs, so disabled lines neither use up a pace nor count as left
// out.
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
    // Byte i fills characters 2i and 2i + 1: 0xAB at i = 1 puts 'A' in text[2] and 'B' in text[3].
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 0xF];
  }
  text[40] = '\0';
}

}  // namespace ScanCache
