// The in-memory engine of fake_engine_testutil.h and the engine entry of
// the process RPC object that reaches it.
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/config/ce_observer.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/settings/json_path.h"
#include "ipc/config_rpc.h"

namespace fake_engine {
namespace {

// Keeps one JSON tree as the settings store and tells registered watches about changes to it.
// Requests reach it in two ways: through the table of engine operations that Reset installs, and
// through confeng_request, which parses the RPC text. Both store first and then call fire, which
// picks the watches concerned and runs their callbacks. One mutex guards the shared state and is
// not recursive, so helpers that lock it are called only while it is free.
struct Watch {
  ce_watch_callback callback;
  CERefCounterInterface *observer;
  std::string path;
};

std::mutex mutex;
json_t *tree = nullptr;
json_t *defaults = nullptr;
std::vector<Watch> watches;
// Watches a Reset dropped: their owners may still let go of them, which
// succeeds once, as leaving an engine that went away would.
std::vector<Watch> dropped;
std::set<std::string> failing;
int opens = 0;
int closes = 0;
std::string last_import;

bool failing_call(const char *name) {
  std::lock_guard<std::mutex> hold(mutex);
  return failing.count(name) != 0;
}

// A watch fires when its path equals, contains or lies below the change.
bool related(const std::string &watched, const std::string &changed) {
  // An empty watched path stands for the whole tree and matches any change.
  if (watched.empty() || watched == changed) return true;
  // The shorter path must be a prefix of the longer one and end at a dot there. Watching "a.b"
  // matches a change of "a.b.c", as the character after the prefix is a dot, but not "a.bc".
  // Different paths of equal length already fail the comparison.
  const std::string &shorter = watched.size() < changed.size() ? watched : changed;
  const std::string &longer = watched.size() < changed.size() ? changed : watched;
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '.';
}

// A change of one path, handed to each watch in turn.
struct Change {
  std::string path;
  // Set once the path has been handed out, so a watch that keeps asking for the next path comes to
  // an end.
  bool delivered = false;
};

void fire(const std::string &changed) {
  // The watches are copied under the lock and called after it is let go. A callback may read
  // values or unsubscribe, which locks the same mutex and would hang, and it may alter the list
  // being walked.
  std::vector<Watch> due;
  {
    std::lock_guard<std::mutex> hold(mutex);
    for (const Watch &w : watches)
      if (related(w.path, changed)) due.push_back(w);
  }
  Change change{changed};
  for (const Watch &w : due) {
    // All watches share one Change, so it is rewound for each; otherwise only the first could read
    // the path.
    change.delivered = false;
    w.callback(&change, w.observer);
  }
}

int next_changed_path(const void *change, std::string *path) {
  auto *walk = static_cast<Change *>(const_cast<void *>(change));
  // Any second call for the same watch gets 7017, which marks the end of the walk, as does a null
  // change.
  if (!walk || walk->delivered) return 7017;
  walk->delivered = true;
  *path = walk->path;
  return 0;
}

void store(const char *path, json_t *value) {
  std::lock_guard<std::mutex> hold(mutex);
  json_path_set(tree, path, value);
}

int open_engine(u8) {
  // failing_call locks the mutex itself, so it has to run before the lock below is taken.
  if (failing_call("open")) return 7015;
  std::lock_guard<std::mutex> hold(mutex);
  ++opens;
  return 0;
}
int close_engine() {
  std::lock_guard<std::mutex> hold(mutex);
  ++closes;
  return 0;
}
int subscribe(ce_watch_callback callback, CERefCounterInterface *observer, const char *path,
              u64) {
  if (failing_call("subscribe")) return 7000;
  std::lock_guard<std::mutex> hold(mutex);
  watches.push_back({callback, observer, path});
  return 0;
}
int unsubscribe(ce_watch_callback callback, CERefCounterInterface *observer, const char *path,
                u64) {
  if (failing_call("unsubscribe")) return 7000;
  std::lock_guard<std::mutex> hold(mutex);
  // Live watches are searched before dropped ones. Only the first entry that matches in callback,
  // observer and path goes, so two equal subscriptions need two calls.
  for (std::vector<Watch> *list : {&watches, &dropped}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->callback == callback && it->observer == observer && it->path == path) {
        // The erase invalidates the iterator, so the search must stop here.
        list->erase(it);
        return 0;
      }
    }
  }
  return 7000;
}
int import_settings(const void *data, u32 length, u32 format) {
  const std::string text(static_cast<const char *>(data), length);
  json_t *doc = json_loads(text.c_str(), 0, nullptr);
  // Only format 4 is taken. Text that does not parse is refused unless it is empty; empty text
  // succeeds, changes no setting and still becomes the last import.
  if (format != 4 || (!doc && !text.empty())) return 5000;
  {
    std::lock_guard<std::mutex> hold(mutex);
    last_import = text;
  }
  const char *path;
  json_t *value;
  json_object_foreach(doc, path, value) {
    // The value is borrowed from doc. The extra reference goes to the tree, so the value survives
    // the release of doc below.
    store(path, json_incref(value));
    fire(path);
  }
  json_decref(doc);
  return 0;
}
void rebind(void *) {}

const CeEngineOps kOps = {open_engine,     close_engine, subscribe,        unsubscribe,
                          import_settings, rebind,       next_changed_path,
                          nullptr};

json_t *values_get(json_t *paths, bool of_defaults) {
  std::lock_guard<std::mutex> hold(mutex);
  json_t *result = json_object();
  size_t i;
  json_t *p;
  json_array_foreach(paths, i, p) {
    json_t *from = of_defaults && defaults ? defaults : tree;
    json_t *v = json_path_get(from, json_string_value(p));
    // The copy keeps the reply independent of later writes to the tree once the lock is gone. A
    // path without a value is simply left out, and the full dotted path serves as a flat key.
    if (v) json_object_set_new(result, json_string_value(p), json_deep_copy(v));
  }
  return result;
}

}  // namespace

void Reset(json_t *doc) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    json_decref(tree);
    tree = doc;
    json_decref(defaults);
    defaults = nullptr;
    dropped.insert(dropped.end(), watches.begin(), watches.end());
    watches.clear();
    failing.clear();
    opens = closes = 0;
    last_import.clear();
  }
  // Done on every Reset, so a test gets this engine back even if another binding was installed in
  // between.
  ce_engine_install(&kOps);
}

void SetDefaults(json_t *doc) {
  std::lock_guard<std::mutex> hold(mutex);
  json_decref(defaults);
  defaults = doc;
}

void Set(const char *path, const char *json_text) {
  // JSON_DECODE_ANY admits bare values such as 2 or true, which jansson otherwise rejects at the
  // top level.
  store(path, json_loads(json_text, JSON_DECODE_ANY, nullptr));
  fire(path);
}

void Remove(const char *path) {
  std::string parent(path);
  // Splits at the last dot: "a.b.c" gives parent "a.b" and key "c". Unlike Set, removing a member
  // fires no watch.
  const size_t dot = parent.rfind('.');
  const std::string key = dot == std::string::npos ? parent : parent.substr(dot + 1);
  parent = dot == std::string::npos ? "" : parent.substr(0, dot);
  std::lock_guard<std::mutex> hold(mutex);
  json_object_del(json_path_get(tree, parent.c_str()), key.c_str());
}

int WatchCount() {
  std::lock_guard<std::mutex> hold(mutex);
  return static_cast<int>(watches.size());
}
int OpenCount() {
  std::lock_guard<std::mutex> hold(mutex);
  return opens;
}
int CloseCount() {
  std::lock_guard<std::mutex> hold(mutex);
  return closes;
}
void Fail(const std::string &call) {
  std::lock_guard<std::mutex> hold(mutex);
  failing.insert(call);
}
const std::string &LastImport() { return last_import; }

}  // namespace fake_engine

// The daemon RPC object's engine entry: values get and set over the tree,
// default get over the defaults.
int confeng_request(const char *json_request, char **json_reply, int) {
  json_t *request = json_loads(json_request, 0, nullptr);
  const char *method = json_string_value(json_object_get(request, "method"));
  json_t *params = json_object_get(request, "params");
  // Stays null for an unknown method and for a write told to fail; both then get the error reply.
  json_t *result = nullptr;
  std::vector<std::string> changed;
  if (method && strcmp(method, "_CE.rpc_api.screen_values_get") == 0) {
    result = fake_engine::values_get(json_object_get(params, "paths"), false);
  } else if (method && strcmp(method, "_CE.rpc_api.screen_default_get") == 0) {
    result = fake_engine::values_get(json_object_get(params, "paths"), true);
  } else if (method && strcmp(method, "_CE.rpc_api.screen_values_set") == 0 &&
             fake_engine::failing_call("values_set")) {
    // This branch has to come before the plain write, which tests for the same method name.
    result = nullptr;
  } else if (method && strcmp(method, "_CE.rpc_api.screen_values_set") == 0) {
    const char *path;
    json_t *value;
    json_object_foreach(json_object_get(params, "values"), path, value) {
      // The values belong to the request, which is released below, so the tree gets copies.
      fake_engine::store(path, json_deep_copy(value));
      changed.emplace_back(path);
    }
    result = json_object();
  }
  // The format o hands result over to the reply, so releasing the reply frees both. An error shows
  // only in the reply text, as the function returns 0 either way.
  json_t *reply = result ? json_pack("{s:i, s:o}", "id", 0, "result", result)
                         : json_pack("{s:i, s:s}", "id", 0, "error", "unknown method");
  *json_reply = json_dumps(reply, 0);
  json_decref(reply);
  json_decref(request);
  // Watches fire only after the whole write is stored and the reply is built. The paths were
  // copied into strings because the request that held them is already gone.
  for (const std::string &path : changed) fake_engine::fire(path);
  return 0;
}
