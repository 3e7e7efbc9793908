// The antispam pass over a scanned mail and its summary lines.
#include "daemon/protect/antispam_scan.h"

#include <algorithm>
#include <cstring>

#include "daemon/logs/disklog_table.h"
#include "daemon/logs/engine_records.h"
#include "daemon/protect/mail/antispam/spam_log_record.h"
#include "daemon/protect/spam_log_template.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/host/engine_url_calls.h"
#include "platform/charset.h"
#include "platform/components.h"
#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/placeholders.h"
#include "platform/qor_time.h"

namespace {

// Turns the scan result of one mail into an antispam log record, writes it as readable summary
// lines and appends it to the disk log. The scan first checks its conditions, then holds one
// template snapshot while the record is built, converted and stored. The conversion yields a table
// of UTF-16 columns in a byte area, whose offsets are checked against the table size before a row
// becomes a line.
constexpr u32 kAntispamModules = 0x400;
constexpr u32 kSpamLogType = 5;
constexpr u32 kAreaTooSmall = 18002;
constexpr u32 kConversionFailedEvent = 0x15100060;
constexpr size_t kFirstArea = 1024;
constexpr size_t kColumnText = 4096;
constexpr u32 kSummaryTargets = 5;

// Copies the bytes because an offset into the area need not be aligned. It checks no bounds, so
// callers do that first.
u32 u32_at(const std::vector<u8> &area, size_t at) {
  u32 v;
  memcpy(&v, area.data() + at, sizeof v);
  return v;
}

// The texts of one row's columns; false when the table is malformed.
bool row_columns(const std::vector<u8> &area, u32 size, u32 row, u32 columns,
                 std::vector<std::string> *texts) {
  const size_t row_at = DISKLOG_TABLE_ROW_OFFSETS + 4 * static_cast<size_t>(row);
  if (row_at + 4 > size) return false;
  const size_t start = u32_at(area, row_at);
  // Testing start first keeps size - start from wrapping. A row opens with one word that is
  // skipped here, then one offset per column, so 5 columns need 24 bytes.
  if (start >= size || 4 * static_cast<size_t>(columns) + 4 > size - start) return false;
  texts->clear();
  for (u32 c = 0; c < columns; c++) {
    const size_t at = start + u32_at(area, start + 4 + 4 * static_cast<size_t>(c));
    std::vector<u16> units;
    for (size_t p = at;; p += 2) {
      if (p + 2 > size) return false;
      u16 unit;
      memcpy(&unit, area.data() + p, sizeof unit);
      units.push_back(unit);
      if (!unit) break;
    }
    std::vector<char> text(kColumnText);
    Utf16ToStr(units.data(), text.data(), text.size());
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and be blanked too.
    for (char *p = text.data(); *p; p++)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = ' ';
    texts->emplace_back(text.data());
  }
  return true;
}

}  // namespace

void antispam_log_summary(const void *record, u32 length, u32 mode,
                          const std::vector<std::string> *names, const u32 *params, u64 time,
                          const char *tmpl) {
  if (!names) return;
  std::vector<u8> area(kFirstArea);
  u32 rc;
  // The area doubles from 1024 bytes until the table fits. Past 1 GiB the loop gives up with rc
  // still 18002, which leads into the failure branch below.
  while ((rc = module_disklog_alloc(disklog_engine(), kSpamLogType, record, length, mode,
                                    area.data(), area.size(), params)) == kAreaTooSmall) {
    if (area.size() > (1u << 30)) break;
    area.resize(area.size() * 2);
  }
  if (rc != 0) {
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kConversionFailedEvent, &reason);
    return;
  }
  // The size the table states is capped at the area, so the checks in row_columns also hold for
  // the memory behind it.
  const u32 size = static_cast<u32>(std::min<size_t>(u32_at(area, DISKLOG_TABLE_SIZE), area.size()));
  const u32 columns = u32_at(area, DISKLOG_TABLE_COLUMNS);
  const u32 rows = u32_at(area, DISKLOG_TABLE_ROWS);
  if (names->size() > static_cast<size_t>(columns) + 1 || rows == 0) return;

  char when[256] = "";
  if (qor_strftime(when, sizeof when, "%X %x", qor_filetime_to_unix(time), 0) != 0) when[0] = '\0';
  const u32 level = (log_zorvs_s.class_mask & EVENT_CLASS_SUMMALL) ? EVENT_CLASS_SUMMALL
                                                                   : EVENT_CLASS_SUMM;
  std::vector<std::string> texts;
  for (u32 row = 0; row < rows; row++) {
    if (!row_columns(area, size, row, columns, &texts)) return;
    std::vector<named_param> list;
    for (size_t i = 0; i < names->size() && i <= texts.size(); i++)
      list.push_back(named_param_text((*names)[i].c_str(), i == 0 ? when : texts[i - 1].c_str()));
    // The expander gets a bare pointer without a count, so the list needs this end entry.
    list.push_back(named_param{nullptr, NAMED_PARAM_END, {}});
    buffer *line = expand_named_placeholders_within(nullptr, tmpl, list.data(), kLogLineMax);
    // The line goes through "%s" because it holds text from the mail, where a percent sign must
    // not act as a format.
    event_log_printf(kSummaryTargets, level, "summ", "%s", BufferCStr(line));
    BufferFree(line);
  }
}

void antispam_scan(const char *path, buffer *notes) {
  if (!itype_has_antispam(1)) return;
  _t_zorvs_scanner_ *engine = disklog_engine();
  if (!engine || !engine_has_module_flag(engine, kAntispamModules)) return;
  if (!(log_zorvs_s.class_mask & (EVENT_CLASS_SUMM | EVENT_CLASS_SUMMALL))) return;
  // Taken after the other conditions, so the returns above have nothing to release. Names,
  // parameters and template come from this one object and thus belong together.
  CESpamLogTemplate *snapshot = spam_log_template_get();
  if (!snapshot) return;
  SpamLogRecord record;
  antispam_build_record(&record, path, notes ? BufferCStr(notes) : "");
  if (record.Header()) {
    const u32 length = static_cast<u32>(record.Length());
    antispam_log_summary(record.Data(), length, 1, snapshot->Names(), snapshot->Params(),
                         qor_time_now_filetime(), snapshot->Template());
    // Runs whatever became of the summary: a failed conversion or absent names do not keep the
    // record out of the log.
    disklog_write(DISKLOG_SLOT_ANTISPAM, record.Data(), length);
  }
  snapshot->Unref();
}
