// The system-log settings observer and the detection line formatter.
#include "daemon/services/syslog_settings.h"

#include <cstdio>
#include <string>

#include "daemon/services/config_observers.h"
#include "daemon/settings/json_path.h"
#include "platform/event_log.h"
#include "platform/placeholders.h"

namespace {

// Keeps the system log in step with the "daemon.settings.syslog" settings and turns detection data
// into one log line. Attaching registers the change handler, which reopens the log with the class
// and facility of the new snapshot; releasing drops the observer held in this pointer. The
// formatter is independent of that state: it works only from its arguments, cleans each text value
// and passes the named values to the placeholder expansion.
CERefCounter<CESyslog> *ce_syslog = nullptr;

const char kUnknown[] = "unknown";

// The value as it may appear in one log line: control characters become
// "\xHH", everything else stays.
std::string line_safe(const char *text, const char *fallback) {
  // Only a null text takes the fallback; an empty one stays empty.
  if (!text) text = fallback;
  std::string out;
  for (const char *p = text; *p; ++p) {
    // Without the unsigned type, bytes from 0x80 up could turn negative and be escaped as control
    // characters, which would break UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      // Room for four characters and the NUL: a line feed becomes \x0A.
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

int syslog_settings_changed(void *, CESyslog *now, CESyslog *) {
  // Reopening must not unhook the process's own event sinks.
  const event_text_callback text_callback = log_zorvs_s.text_callback;
  const event_record_callback record_callback = log_zorvs_s.record_callback;
  event_log_defaults();
  log_zorvs_s.text_callback = text_callback;
  log_zorvs_s.record_callback = record_callback;
  const int cls = json_path_get_int_checked(now->Value(), "cls");
  const int facility = json_path_get_int_checked(now->Value(), "facility");
  event_log_open(nullptr, static_cast<u32>(facility), static_cast<u32>(cls), record_callback);
  return 0;
}

void ce_syslog_attach() {
  ce_observer_attach(&ce_syslog, "daemon.settings.syslog", syslog_settings_changed);
}

void ce_syslog_release() { ce_observer_release(&ce_syslog); }

buffer *syslog_format_detection(const char *tmpl, buffer *out, const DetectionDataVersion &version,
                                const DetectionLineTexts &texts) {
  struct Row {
    const char *name;
    const char *text;
    const char *fallback;
  };
  const Row rows[] = {
      {"vdv", version.text, ""},
      {"agent", texts.agent, kUnknown},
      {"profile", texts.profile, kUnknown},
      {"userspec", texts.userspec, ""},
      {"msgid", texts.msgid, ""},
      {"sndr", texts.sender, ""},
      {"rcpt", texts.recipient, ""},
      {"malware_severity", texts.malware_severity, ""},
      {"malware_category", texts.malware_category, ""},
      {"alert_severity", texts.alert_severity, ""},
      {"alert_priority", texts.alert_priority, ""},
      {"name", texts.name, kUnknown},
      {"virus", texts.virus, ""},
      {"action", texts.action, ""},
      {"info", texts.info, ""},
      {"hop", texts.hop, kUnknown},
      {"avstatus", texts.avstatus, kUnknown},
      {"asstatus", texts.asstatus, kUnknown},
  };
  constexpr size_t kRows = sizeof rows / sizeof rows[0];
  // Holds the cleaned texts until the expansion is done, since the table is filled from their
  // c_str() pointers.
  std::string values[kRows];
  // Two entries more than the rows: the numeric "vdb" in front and the end marker behind.
  named_param table[kRows + 2];
  table[0] = named_param_number("vdb", NAMED_PARAM_UINT, version.number);
  for (size_t i = 0; i < kRows; ++i) {
    values[i] = line_safe(rows[i].text, rows[i].fallback);
    table[i + 1] = named_param_text(rows[i].name, values[i].c_str());
  }
  table[kRows + 1] = named_param{nullptr, NAMED_PARAM_END, {}};
  // A null out is not cleared but handed on as it is.
  if (out) BufferClear(out);
  return expand_named_placeholders_within(out, tmpl, table, kLogLineMax);
}
