// The collector's settings observer and its line writers: each line is
// built in full, then appended under an exclusive lock of the file, or
// dropped when another writer holds the lock.
#include "daemon/stats/collector_events.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/config/ce_observer.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/iso_date.h"
#include "daemon/services/file_helpers.h"
#include "daemon/services/result_names.h"
#include "daemon/settings/json_path.h"
#include "daemon/stats/status_services.h"
#include "daemon/stats/xml_text.h"
#include "platform/event_log.h"
#include "platform/qor_file.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kWriteFailedEvent = 0x1510005E;
constexpr int kCleanStatus = 200;

class CEScom : public CEJsonPathObserver {
 public:
  explicit CEScom(const char *path) : CEJsonPathObserver(path) {
    const char *file = "";
    json_get_string_checked(json_object_get(Value(), "path"), &file);
    path_ = file;
    json_get_bool_checked(json_object_get(Value(), "enabled"), &enabled_);
  }

  const std::string &FilePath() const { return path_; }
  bool Writes() const { return enabled_ && !path_.empty(); }

 private:
  std::string path_;
  bool enabled_ = false;
};

CERefCounter<CEScom> *ce_scom = nullptr;

struct CodeName {
  int code;
  const char *name;
};

template <size_t N>
const char *status_word(const CodeName (&table)[N], int code) {
  for (const CodeName &row : table)
    if (row.code == code) return row.name;
  return "error";
}

// A heap text the line holds until it is written.
class Text {
 public:
  explicit Text(char *text) : text_(text) {}
  ~Text() { free(text_); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  const char *c_str() const { return text_ ? text_ : ""; }

 private:
  char *text_;
};

std::string date_of(i64 seconds) {
  Text date(iso_date_text(seconds));
  return date.c_str();
}

std::string escaped(const char *text) {
  Text e(xml_escape(text ? text : ""));
  return e.c_str();
}

bool given(const char *text) { return text && *text; }

void append_file(const CEScom &settings, const std::string &line) {
  const std::string &path = settings.FilePath();
  _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_WRITE | QOR_ACCESS_LOCK,
                                     QOR_OPEN_ALWAYS);
  if (!file) return;
  if (qor_file_seek(file, 0, 2) < 0) {
    // The line cannot be placed at the end: it is dropped, not written over
    // earlier lines.
    EventLogArg name("File", path.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWriteFailedEvent, &name);
  } else {
    stream_write_all(file, path.c_str(), line.data(), static_cast<unsigned>(line.size()));
  }
  qor_file_close(file);
}

// Builds the line with the settings of the moment and appends it.
template <class Build>
void write_event(Build build) {
  if (!ce_scom) return;
  CEScom *settings = ce_scom->Get();
  if (settings->Writes()) {
    std::string line = build();
    if (!line.empty()) append_file(*settings, line);
  }
  settings->Unref();
}

std::string simple_line(const char *kind, const char *status) {
  return std::string("event=") + kind + ", date=" + date_of(qor_time()) + ", status=" + status +
         ";\n";
}

}  // namespace

void ce_scom_attach() { ce_observer_attach(&ce_scom, "daemon.settings.scom"); }
void ce_scom_release() { ce_observer_release(&ce_scom); }

void scom_malware_event(int av_status, const char *name, const char *virus, const char *action,
                        const char *malware_category, const char *malware_severity,
                        const char *alert_severity, const char *alert_priority, u64 scan_id) {
  if (av_status == kCleanStatus) return;
  write_event([&] {
    std::string line = "event=malware, date=" + date_of(qor_time()) +
                       ", status=" + av_status_name(av_status) + ", name=" + escaped(name) +
                       ", virus=" + escaped(virus);
    const std::pair<const char *, const char *> optional[] = {
        {", action=", action},
        {", malware_category=", malware_category},
        {", malware_severity=", malware_severity},
        {", alert_severity=", alert_severity},
        {", alert_priority=", alert_priority}};
    for (const auto &field : optional)
      if (given(field.second)) line += field.first + escaped(field.second);
    if (scan_id) line += ", scanid=" + std::to_string(scan_id);
    return line + ";\n";
  });
}

void scom_engine_event(int code) {
  static const CodeName kWords[] = {{23, "failure"}, {24, "ok"}};
  write_event([&] { return simple_line("engine", status_word(kWords, code)); });
}

void scom_service_event(int code) {
  static const CodeName kWords[] = {{21, "started"}, {22, "stopped"}};
  write_event([&] { return simple_line("service", status_word(kWords, code)); });
}

void scom_quarantine_event(int code, u64 id, i64 quarantine_time, const char *name) {
  static const CodeName kWords[] = {
      {17, "restore"}, {18, "restore_failed"}, {19, "delete"}, {20, "delete_failed"}};
  write_event([&] {
    return "event=quaratine, date=" + date_of(qor_time()) + ", status=" +
           status_word(kWords, code) + " name=" + escaped(name) +
           " quardate=" + date_of(quarantine_time) + " id=" + std::to_string(id) + ";\n";
  });
}

void scom_av_event(int code) {
  static const CodeName kWords[] = {{15, "enabled"}, {16, "disabled"}};
  write_event([&] { return simple_line("av", status_word(kWords, code)); });
}

void scom_pending_restart_event(int state) {
  static const CodeName kWords[] = {{0, "no"}, {1, "yes"}};
  write_event([&] { return simple_line("pending_restart", status_word(kWords, state)); });
}

void scom_rtp_event(int code) {
  static const CodeName kWords[] = {{13, "enabled"}, {14, "disabled"}};
  write_event([&] { return simple_line("rtp", status_word(kWords, code)); });
}

void scom_signature_event(int code, const char *sigver, u64 sigdate) {
  static const CodeName kWords[] = {
      {10, "updated"}, {11, "actual"}, {12, "update_failed"}, {25, "rollback"}};
  write_event([&] {
    return "event=signature, date=" + date_of(qor_time()) + ", status=" +
           status_word(kWords, code) + ", sigver=" + escaped(sigver) +
           ", sigupddate=" + date_of(static_cast<i64>(sigdate)) + ";\n";
  });
}

void scom_scan_event(int code, u64 scan_id, u64 duration, const char *scan_parameters) {
  static const CodeName kWords[] = {{0, "started"}, {1, "completed"}, {2, "cancelled"}, {3, "failed"}};
  write_event([&] {
    std::string line = "event=scan, date=" + date_of(qor_time()) +
                       ", status=" + status_word(kWords, code);
    if (duration) line += ", duration=" + std::to_string(duration);
    if (given(scan_parameters)) line += ", scan_parameters=" + escaped(scan_parameters);
    if (scan_id) line += ", scanid=" + std::to_string(scan_id);
    return line + ";\n";
  });
}
