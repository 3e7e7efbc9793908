// The report settings snapshot.
#include "daemon/stats/report_settings.h"

#include <vector>

#include "daemon/settings/json_path.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"

namespace {
// Builds a settings snapshot from JSON. Both constructors run Build(), which reads the enabled
// flag and the path, creates the directory and fills the domain map last. A snapshot that is off
// or whose directory cannot be created returns before that, so its map stays empty.
constexpr u32 kDirEvent = 0x15100041;
}  // namespace

CERefCounter<CEReport> *ce_report = nullptr;

CEReport::CEReport(const char *path) : CEJsonPathObserver(path) { Build(); }

CEReport::CEReport(json_t *value) : CEJsonPathObserver(value) { Build(); }

void CEReport::Build() {
  json_get_bool_checked(json_object_get(Value(), "enabled"), &enabled);
  const json_t *root = json_object_get(Value(), "path");
  // Reports can be made from the data of an earlier recording period.
  if (!enabled) {
    if (json_is_string(root)) path = json_string_value(root);
    return;
  }
  const char *text = nullptr;
  json_get_string_checked(root, &text);
  path = text;
  // qor_dir_create is given a writable, zero-terminated copy, so path itself stays untouched.
  std::vector<char> dir(path.begin(), path.end());
  dir.push_back('\0');
  if (qor_dir_create(dir.data()) != 0) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    EventLogArg name("Dir", path.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDirEvent, &reason, &name);
    // path keeps its value, so reports can still look for earlier data there.
    enabled = false;
    return;
  }
  const json_t *list = json_object_get(Value(), "domains");
  size_t index;
  const json_t *item;
  json_array_foreach(list, index, item) {
    // Entries that are not strings are passed over and the rest still count.
    if (!json_is_string(item)) continue;
    const std::string name = json_string_value(item);
    domains[name] = std::make_unique<ReportDomain>(name);
  }
}

void ce_report_attach() { ce_observer_attach(&ce_report, "daemon.settings.report"); }

void ce_report_release() { ce_observer_release(&ce_report); }
