// Reports: the period's summary and threat table, and the report command.
#include "daemon/stats/report_render.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon/services/result_names.h"
#include "daemon/stats/report_days.h"
#include "daemon/stats/report_period.h"
#include "daemon/stats/report_settings.h"
#include "daemon/stats/reports.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/placeholders.h"
#include "platform/qor_file.h"
#include "platform/qor_time.h"

namespace {

// Builds a domain's report text and prints it. report_generate checks its options, parses the
// period, reads the template and copies the report root out of the settings; report_render then
// sums the day counters, expands the template with them and fills the threat tables from the day
// threat lists. Start and end are reduced to UTC day keys, and the end day itself is left out. An
// unusable option or template gives 1, while a period without scans or a table without its end
// marker gives 70.
constexpr u32 kParamEvent = 0x1510007F;
constexpr u32 kOpenEvent = 0x15100059;
constexpr u32 kNoDataEvent = 0x15100151;
constexpr u32 kNoEndMarkerEvent = 0x15100152;
constexpr int kNoReport = 70;
constexpr const char *kRowStart = "%threats_table_line_start%";
constexpr const char *kRowEnd = "%threats_table_line_end%";

std::string local_time_text(i64 t) {
  char text[256];
  return qor_strftime(text, sizeof text, "%c", t, 0) == 0 ? std::string(text) : std::string();
}

std::string expand(const std::string &tmpl, const std::vector<named_param> &params) {
  // The table is passed on without a length, so a NAMED_PARAM_END entry has to mark its end.
  std::vector<named_param> table(params);
  table.push_back(named_param{nullptr, NAMED_PARAM_END, {}});
  buffer *out = expand_named_placeholders(nullptr, tmpl.c_str(), table.data());
  // The text is copied before BufferFree releases the buffer it came from.
  std::string text(BufferCStr(out));
  BufferFree(out);
  return text;
}

// total must not be 0; report_render returns before calling this when no scan was counted. 2 of 4
// gives "50.0".
std::string percent(u64 value, u64 total) {
  char text[64];
  snprintf(text, sizeof text, "%.1f", static_cast<double>(value) * 100.0 / static_cast<double>(total));
  return text;
}

void missing_end_marker() {
  EventLogArg object("Object", kRowEnd);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoEndMarkerEvent, &object);
}

void param_event(const char *name) {
  EventLogArg param("Param", name);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kParamEvent, &param);
}

// Expands row once per threat line, day by day in key order, with the row number running on across
// days. A day without a threat list adds no rows. The c_str() values stay valid because the date
// string and t outlive the expand call.
std::string render_rows(const std::string &root, const char *domain, i64 start_key, i64 end_key,
                        const std::string &row) {
  std::string rows;
  u32 number = 0;
  for (i64 key = start_key; key < end_key; key += REPORT_DAY_SECONDS) {
    for (const ReportThreat &t : report_threats_read(report_day_threats_path(root, domain, key))) {
      const std::string date = local_time_text(t.time);
      rows += expand(row, {
          named_param_number("threats_column_no", NAMED_PARAM_UINT, ++number),
          named_param_text("threats_column_date", date.c_str()),
          named_param_text("threats_column_from", t.from.c_str()),
          named_param_text("threats_column_to", t.to.c_str()),
          named_param_text("threats_column_virus_name", t.threat.c_str()),
          named_param_text("threats_column_av_status", av_status_name(t.av_status)),
          named_param_text("threats_column_as_status", as_status_name(t.as_status)),
          named_param_text("threats_column_action", action_result_name(t.action)),
      });
    }
  }
  return rows;
}

bool read_whole(const char *path, std::string *out) {
  _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    EventLogArg name("File", path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOpenEvent, &reason, &name);
    return false;
  }
  char chunk[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = qor_file_read(file, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is tried again; any other failure ends the loop so that the file is
      // still closed before false is returned.
      if (qor_lasterr_code() == QOR_E_INTERRUPTED) continue;
      ok = false;
      break;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
  qor_file_close(file);
  return ok;
}

}  // namespace

int report_render(const std::string &root, const char *tmpl, const char *domain, const char *mail,
                  i64 start, i64 end, std::string *out) {
  const i64 start_key = report_day_key(start);
  const i64 end_key = report_day_key(end);
  u64 sums[REPORT_COUNTERS] = {};
  for (i64 key = start_key; key < end_key; key += REPORT_DAY_SECONDS) {
    // Needs no initial values: a day without a stats file is filled with zeros, so gaps in the
    // period add nothing.
    u64 day[REPORT_COUNTERS];
    report_day_stats_read(report_day_stats_path(root, domain, key), day);
    for (int i = 0; i < REPORT_COUNTERS; ++i) sums[i] += day[i];
  }
  const u64 total = sums[REPORT_TOTAL];
  // Also keeps percent from dividing by zero. *out is left as it was on this and every other
  // return of 70.
  if (total == 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoDataEvent);
    return kNoReport;
  }
  const std::string from_time = local_time_text(start_key);
  const std::string to_time = local_time_text(end_key);
  const std::string clean_pc = percent(sums[REPORT_CLEAN], total);
  const std::string threats_pc = percent(sums[REPORT_THREATS], total);
  const std::string not_scanned_pc = percent(sums[REPORT_NOT_SCANNED], total);
  const std::string spam_pc = percent(sums[REPORT_SPAM], total);
  // The table markers and column names are not in this list, so they survive this pass as plain
  // text and can be found below.
  std::string text = expand(tmpl, {
      named_param_text("from_time", from_time.c_str()),
      named_param_text("to_time", to_time.c_str()),
      named_param_text("mail", mail ? mail : "unknown"),
      named_param_text("domain", domain),
      named_param_number("num_clean", NAMED_PARAM_UINT64, sums[REPORT_CLEAN]),
      named_param_number("num_threats", NAMED_PARAM_UINT64, sums[REPORT_THREATS]),
      named_param_number("num_not_scanned", NAMED_PARAM_UINT64, sums[REPORT_NOT_SCANNED]),
      named_param_number("num_spam", NAMED_PARAM_UINT64, sums[REPORT_SPAM]),
      named_param_number("num_total", NAMED_PARAM_UINT64, total),
      named_param_text("num_clean_percent", clean_pc.c_str()),
      named_param_text("num_threats_percent", threats_pc.c_str()),
      named_param_text("num_not_scanned_percent", not_scanned_pc.c_str()),
      named_param_text("num_spam_percent", spam_pc.c_str()),
      named_param_text("num_total_percent", "100.0"),
  });

  size_t marker = text.find(kRowStart);
  if (marker == std::string::npos) {
    *out = text;
    return 0;
  }
  const size_t row_at = marker + strlen(kRowStart);
  const size_t row_end = text.find(kRowEnd, row_at);
  if (row_end == std::string::npos) {
    missing_end_marker();
    return kNoReport;
  }
  // The row template ends before the end marker. It has been through one expansion already, and
  // render_rows expands it again for the column names.
  const std::string rows =
      render_rows(root, domain, start_key, end_key, text.substr(row_at, row_end - row_at));
  // Every table shows the rows made from the first table's row template.
  // The markers are replaced as they stand: the text around them was
  // expanded already, and a second pass would take its percent signs and
  // backslashes for placeholders and escapes.
  std::string result;
  size_t copied = 0;
  // Each turn copies the text before a start marker, puts the rows in place of the whole table and
  // goes on behind its end marker. Text A, a table, text B and a table become A, rows, B, rows.
  for (; marker != std::string::npos; marker = text.find(kRowStart, marker)) {
    const size_t close = text.find(kRowEnd, marker + strlen(kRowStart));
    if (close == std::string::npos) {
      missing_end_marker();
      return kNoReport;
    }
    result.append(text, copied, marker - copied);
    result += rows;
    copied = marker = close + strlen(kRowEnd);
  }
  // The text behind the last table has not been copied yet.
  result.append(text, copied, std::string::npos);
  *out = result;
  return 0;
}

int report_generate(const char *tmpl, const char *domain, const char *period, const char *mail) {
  const struct {
    const char *value;
    const char *option;
  } needed[] = {{tmpl, "report"}, {domain, "report-domain"}, {period, "report-time-period"}};
  // Collected over all three options so that one run names every missing one.
  bool missing = false;
  for (const auto &n : needed) {
    if (n.value) continue;
    param_event(n.option);
    missing = true;
  }
  if (missing) return 1;
  i64 start, end;
  if (!report_period_parse(period, qor_time(), &start, &end)) {
    param_event("report-time-period");
    return 1;
  }
  std::string tmpl_text;
  if (!read_whole(tmpl, &tmpl_text)) return 1;
  std::string root;
  if (ce_report) {
    CEReport *settings = ce_report->Get();
    // root is a copy because path belongs to the snapshot, which may go away after Unref().
    root = settings->path;
    settings->Unref();
  }
  std::string text;
  const int result = report_render(root, tmpl_text.c_str(), domain, mail, start, end, &text);
  if (result != 0) return result;
  printf("%s", text.c_str());
  fflush(stdout);
  return 0;
}
