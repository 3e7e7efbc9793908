// The single sinks of the event log: standard-error lines, syslog lines and
// the text callback, and the rendering of records into their text.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// Both line sinks build their line in a stack buffer of this size, terminator included, so longer
// text is cut.
constexpr size_t kLineSize = 8192;

// Held across syslog and the optional closelog, so other users of SysLogMtx cannot come between
// the two. A mutex call that fails ends the process.
void lock_syslog() {
  if (pthread_mutex_lock(&SysLogMtx) != 0) abort();
}
void unlock_syslog() {
  if (pthread_mutex_unlock(&SysLogMtx) != 0) abort();
}

// Copies the bytes out, so a table offset need not be aligned for a u32.
u32 read_u32(const char *at) {
  u32 v;
  memcpy(&v, at, sizeof v);
  return v;
}

// Appends the rows' columns of a rendering table (see disklog_render.h).
buffer *append_rows(buffer *out, const char *table, int with_names, int with_values) {
  // A label and a value need two columns; with fewer, out comes back unchanged.
  if (read_u32(table + DISKLOG_TABLE_COLUMNS) < 2) return out;
  const u32 rows = read_u32(table + DISKLOG_TABLE_ROWS);
  // A failed append makes out NULL, which ends the loop and is what the caller gets.
  for (u32 i = 0; i < rows && out; i++) {
    // Row offsets count from the start of the table, but the label and value offsets inside a row
    // count from that row.
    const char *row = table + read_u32(table + DISKLOG_TABLE_ROW_OFFSETS + 4 * i);
    const auto *label = reinterpret_cast<const u16 *>(row + read_u32(row + DISKLOG_ROW_LABEL));
    const auto *value = reinterpret_cast<const u16 *>(row + read_u32(row + DISKLOG_ROW_VALUE));
    if (with_names) out = BufferAppendUtf16AsText(out, label);
    // The separator belongs only between two parts: label "Param" and value "x" give "Param: x\n"
    // with both asked for, "x\n" with values alone.
    if (out && with_names && with_values) out = BufferAppendString(out, ": ");
    if (out && with_values) out = BufferAppendUtf16AsText(out, value);
    if (out) out = BufferAppendString(out, "\n");
  }
  return out;
}

}  // namespace

buffer *event_record_text(const void *record, size_t length, int with_names, int with_values) {
  buffer *out = BufferNew(0);
  if (!out) return nullptr;
  void *table = DisklogAlloc(DISKLOG_TYPE_EVENT, DISKLOG_FORMAT_ROWS, record,
                             static_cast<u32>(length));
  // Without a rendering the caller gets the empty buffer, not NULL, and the line writers then drop
  // the empty text.
  if (!table) return out;
  buffer *done = append_rows(out, static_cast<const char *>(table), with_names, with_values);
  free(table);
  // done is NULL after a failed append, but out still names the buffer, so it is released here.
  if (!done) BufferFree(out);
  return done;
}

buffer *event_record_values_text(const void *record, size_t length) {
  return event_record_text(record, length, 0, 1);
}

void event_log_stderr_write(u32 targets, u32 cls, u64 tag, const char *text) {
  if (!(targets & EVENT_TARGET_STDERR) || !log_zorvs_s.stderr_enabled || !text || !*text) return;
  char line[kLineSize];
  // A cut line keeps its line end, so the next line does not run on.
  StrPrintf(line, sizeof line - 1, "%s[%.8lx]: %s", event_class_name(cls),
            static_cast<unsigned long>(tag), text);
  // StrPrintf was given 8191 bytes and so leaves at most 8190 characters; the line end makes 8191
  // and the terminator fills the 8192nd byte.
  StrCat(line, sizeof line, "\n");
  fputs(line, stderr);
}

// Serves both the system logger and the text callback; either target bit is enough to get past the
// first check.
void event_log_syslog_write(u32 targets, u32 cls, u64 tag, const char *text) {
  if (!(targets & (EVENT_TARGET_SYSLOG | EVENT_TARGET_CALLBACK)) || !text || !*text) return;
  char line[kLineSize];
  StrCopy(line, sizeof line, event_class_name(cls));
  char tag_text[32];
  StrPrintf(tag_text, sizeof tag_text, "[%.8lx]", static_cast<unsigned long>(tag));
  StrCat(line, sizeof line, tag_text);
  StrCat(line, sizeof line, ": ");
  StrCat(line, sizeof line, text);
  if (targets & EVENT_TARGET_SYSLOG) {
    lock_syslog();
    // Priority and facility share one number: warning (4) with the daemon facility (24) gives 28.
    // The line goes through "%s" so that percent signs in it are not read as conversions.
    syslog(event_class_priority(cls) | static_cast<int>(log_zorvs_s.facility), "%s", line);
    // The next syslog call opens the connection again by itself.
    if (log_zorvs_s.close_after_write) closelog();
    unlock_syslog();
  }
  // Runs after the mutex is released and gets the bare text, without class and tag and not cut to
  // the line size.
  if ((targets & EVENT_TARGET_CALLBACK) && log_zorvs_s.text_callback) log_zorvs_s.text_callback(text);
}

// A NULL buffer, as a failed rendering returns, writes nothing.
void event_log_stderr_write_buffer(u32 targets, u32 cls, u64 tag, buffer *text) {
  if (text) event_log_stderr_write(targets, cls, tag, BufferCStr(text));
}

void event_log_syslog_write_buffer(u32 targets, u32 cls, u64 tag, buffer *text) {
  if (text) event_log_syslog_write(targets, cls, tag, BufferCStr(text));
}

void event_log_stderr_write_record(u32 targets, u32 cls, u64 tag, const void *record,
                                   size_t length) {
  buffer *text = event_record_values_text(record, length);
  event_log_stderr_write_buffer(targets, cls, tag, text);
  BufferFree(text);
}

// Asks for labels as well as values, whereas the standard-error variant renders values alone.
void event_log_syslog_write_record(u32 targets, u32 cls, u64 tag, const void *record,
                                   size_t length) {
  buffer *text = event_record_text(record, length, 1, 1);
  event_log_syslog_write_buffer(targets, cls, tag, text);
  BufferFree(text);
}
