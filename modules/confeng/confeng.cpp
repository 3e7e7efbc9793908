// The kind-38 companion's entries and the process's engine state: the
// store, how many opens are under way, and the watches.
#include "modules/confeng/confeng.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "confeng_layout.h"
#include "modules/confeng/refusal.h"
#include "modules/confeng/settings_check.h"
#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_rpc.h"
#include "modules/confeng/settings_tree.h"
#include "modules/confeng/settings_watches.h"
#include "modules/confeng/settings_xml.h"
#include "modules/confeng/utf16.h"

namespace {

struct Engine {
  std::mutex lock;
  std::string module_dir;  // of the last companion open
  HostCallback host = nullptr;
  // Kept across a close, so a close then open (a reload) never leaves a
  // request of another thread without a store.
  std::shared_ptr<SettingsStore> store;
  int opens = 0;
  WatchList watches;
};

// Built at the first call, which the language makes safe between threads. Its address is also the
// handle given out by module_companion_open.
Engine &engine() {
  static Engine state;
  return state;
}

// The copy is taken under the lock and used after it is released, so a request keeps its store
// alive even if an open puts another in its place meanwhile.
std::shared_ptr<SettingsStore> current_store() {
  std::lock_guard<std::mutex> hold(engine().lock);
  return engine().store;
}

// The host's event service: (code, unused, UTF-16 text, object).
constexpr uint32_t kHostReportEvent = 806;

// What the store reports reaches the host's event log as an error line.
SettingsStoreReport host_report(HostCallback host) {
  if (!host) return nullptr;
  // The callback is captured by value and the engine's lock is not taken here, so a report can
  // also be made while open_store holds that lock.
  return [host](const std::string &text) {
    const std::u16string units = utf8_to_utf16(text);
    host(kHostReportEvent, uint32_t{0}, uint32_t{0}, units.c_str(), uint64_t{0});
  };
}

bool ends_with(const std::string &text, const std::string &tail) {
  // The size test comes first, as the subtraction would wrap for a text shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

uint32_t open_store(const ConfengOpenRecord *record) {
  if (!record || !record->product) return CONFENG_E_ARGUMENT;
  Engine &e = engine();
  std::lock_guard<std::mutex> hold(e.lock);
  const std::string dir = confeng_config_dir(e.module_dir);
  if (dir.empty()) return CONFENG_E_CANNOT_OPEN;
  std::shared_ptr<SettingsStore> store = e.store;
  // An open on the same directory goes on with the same store object. Another directory gets a new
  // one, while requests under way finish on the old.
  if (!store || store->Directory() != dir)
    store = std::make_shared<SettingsStore>(dir, host_report(e.host));
  const uint32_t result = store->Open();
  // The new store is put in place only after it has opened, so a failed open leaves the earlier
  // one serving.
  if (result != 0) return result;
  e.store = store;
  e.opens++;
  return 0;
}

uint32_t close_store() {
  std::lock_guard<std::mutex> hold(engine().lock);
  // A close without an open leaves the count at zero.
  if (engine().opens > 0) engine().opens--;
  return 0;
}

uint32_t request(ConfengRequestRecord *record) {
  if (!record || !record->reply) return CONFENG_E_ARGUMENT;
  std::shared_ptr<SettingsStore> store = current_store();
  if (!store) return CONFENG_E_NOT_OPEN;
  std::vector<std::string> changed;
  std::string reply = settings_rpc_reply(store.get(), record->request, &changed);
  // The outcome is kept for the return value, because the change is already made by now: the
  // watches are told even when the reply could not be handed over.
  const bool delivered = record->reply->Assign(reply.data(), reply.size());
  explicit_bzero(&reply[0], reply.size());  // it may carry secret settings
  // The engine's lock is not held here, since a watch callback may send a request of its own,
  // which takes that lock in current_store.
  engine().watches.Notify(changed);
  return delivered ? 0u : static_cast<uint32_t>(CONFENG_E_NO_MEMORY);
}

void set_refusal(const std::string &reason) {
  // A longer reason is cut to fit, and the "%s" keeps a percent sign in a path from being read as
  // a format.
  snprintf(confeng_last_refusal(), kRefusalSize, "%s", reason.c_str());
}

uint32_t import(const void *data, uint32_t length, uint32_t format) {
  // Cleared before any return, so a reason left by an earlier import is not taken for this one's.
  confeng_last_refusal()[0] = '\0';
  std::shared_ptr<SettingsStore> store = current_store();
  if (!store) return CONFENG_E_NOT_OPEN;
  if (!data && length) return CONFENG_E_ARGUMENT;
  json_t *values = nullptr;
  if (format == CONFENG_FORMAT_JSON) {
    const char *text = static_cast<const char *>(data);
    // strchr also finds the terminator of its own list, so the loop's last test is needed to make
    // a zero byte end the blank run.
    uint32_t blank = 0;  // the text need not be terminated: stay inside length
    while (blank < length && strchr(" \t\r\n", text[blank]) && text[blank]) blank++;
    // Empty or blank JSON succeeds and changes nothing.
    if (blank == length) return 0;
    values = json_loadb(text, length, JSON_REJECT_DUPLICATES, nullptr);
    // A parse error, a repeated key included, gives null, which fails this test as an array does;
    // json_decref accepts null.
    if (!json_is_object(values)) {
      json_decref(values);
      set_refusal("the settings: not a JSON object");
      return CONFENG_E_ARGUMENT;
    }
  } else if (format == CONFENG_FORMAT_XML || format == CONFENG_FORMAT_MANAGEMENT) {
    json_t *tree = settings_from_xml(static_cast<const char *>(data), length);
    if (!tree) {
      set_refusal("the settings: not a settings document");
      return CONFENG_E_ARGUMENT;
    }
    // The document becomes one value at the path "", the root, so the loop below handles it like a
    // JSON import. The "o" hands over the reference to tree.
    values = json_pack("{s:o}", "", tree);
  } else {
    return CONFENG_E_ARGUMENT;
  }
  std::string refusal;
  std::vector<std::string> changed;
  const bool stored = store->Update(
      [&](json_t *tree, std::vector<std::string> *paths) {
        const char *path;
        json_t *value;
        std::vector<std::string> written;
        json_object_foreach(values, path, value) {
          settings_fill_plain_members(value, path);
          bool differs = false;
          if (!tree_set(tree, path, value, &differs)) {
            refusal = settings_printable(std::string(path) + ": not a settings path");
            break;
          }
          // The check gets the paths that were written, even with an equal value, while the
          // watches hear only of those that differ.
          written.push_back(path);
          if (differs) paths->push_back(path);
        }
        // Checked once all are in, so a document may move values around.
        if (refusal.empty()) refusal = settings_check(tree, written);
        if (!refusal.empty()) paths->clear();  // all or nothing
      },
      &changed);
  json_decref(values);
  // Looked at before stored, so that a refused value is reported as a bad argument and not as a
  // failed write.
  if (!refusal.empty()) {
    set_refusal(refusal);
    return CONFENG_E_ARGUMENT;
  }
  if (!stored) return CONFENG_E_FAILED;
  engine().watches.Notify(changed);
  return 0;
}

uint32_t export_settings(uint32_t format, char **out, size_t *length) {
  if (!out || !length) return CONFENG_E_ARGUMENT;
  std::shared_ptr<SettingsStore> store = current_store();
  if (!store) return CONFENG_E_NOT_OPEN;
  std::string text;
  if (format == CONFENG_FORMAT_REFUSAL) {
    // An empty text is a valid answer here, meaning nothing was refused, so the emptiness test of
    // the other formats is not applied.
    text = confeng_last_refusal();
  } else {
    store->Read([&](json_t *tree) {
      if (format == CONFENG_FORMAT_JSON) {
        char *dumped = json_dumps(tree, JSON_INDENT(1));
        if (dumped) text = dumped;
        free(dumped);
      } else {
        text = settings_to_xml(tree);
      }
    });
    if (text.empty()) return CONFENG_E_NO_MEMORY;
  }
  *out = static_cast<char *>(malloc(text.size() + 1));
  if (!*out) return CONFENG_E_NO_MEMORY;
  // The terminator is copied as well but not counted in *length.
  memcpy(*out, text.c_str(), text.size() + 1);
  *length = text.size();
  return 0;
}

}  // namespace

std::string confeng_config_dir(const std::string &module_dir) {
  // Trailing slashes go first so the tail can match. If "/a/b" were an install module directory,
  // "/r/a/b/" would give "/r" followed by the configuration directory.
  std::string dir = module_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (const char *install_dir : kInstallModuleDirs)
    if (ends_with(dir, install_dir))
      return dir.substr(0, dir.size() - strlen(install_dir)) + kInstallConfigDir;
  return "";
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  if (kind != CONFENG_KIND) return 7000;
  if (!module_dir || !callback || !handle_out) return CONFENG_E_ARGUMENT;
  std::lock_guard<std::mutex> hold(engine().lock);
  // Only noted here; open_store later checks whether it belongs to an install. A further open
  // replaces directory and callback for the opens that follow.
  engine().module_dir = utf16_to_utf8(module_dir);
  engine().host = callback;
  *handle_out = &engine();
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case CONFENG_OP_OPEN:
      return open_store(__builtin_va_arg(args, const ConfengOpenRecord *));
    case CONFENG_OP_CLOSE:
      return close_store();
    case CONFENG_OP_REQUEST:
      return request(__builtin_va_arg(args, ConfengRequestRecord *));
    case CONFENG_OP_WATCH:
    case CONFENG_OP_UNWATCH: {
      auto *watch = __builtin_va_arg(args, const ConfengWatchRecord *);
      if (!watch) return CONFENG_E_ARGUMENT;
      return code == CONFENG_OP_WATCH
                 ? engine().watches.Add(watch->callback, watch->observer, watch->path)
                 : engine().watches.Remove(watch->callback, watch->observer, watch->path);
    }
    case CONFENG_OP_IMPORT: {
      const void *data = __builtin_va_arg(args, const void *);
      const uint32_t length = __builtin_va_arg(args, uint32_t);
      // The earlier arguments are read in statements of their own, because two va_arg in one call
      // would have no fixed order.
      return import(data, length, __builtin_va_arg(args, uint32_t));
    }
    case CONFENG_OP_NEXT_PATH: {
      auto *change = __builtin_va_arg(args, SettingsChange *);
      return settings_change_next(change, __builtin_va_arg(args, ModuleString<char> *));
    }
    case CONFENG_OP_EXPORT: {
      const uint32_t format = __builtin_va_arg(args, uint32_t);
      char **out = __builtin_va_arg(args, char **);
      return export_settings(format, out, __builtin_va_arg(args, size_t *));
    }
    case CONFENG_OP_TAKE_OVER: {
      // The state belongs to the process, so there is nothing to copy: the handle just has to be
      // this engine's.
      const bool ours = __builtin_va_arg(args, void *) == &engine();
      return ours ? 0u : static_cast<uint32_t>(CONFENG_E_ARGUMENT);
    }
    default:
      return 7000;
  }
}
