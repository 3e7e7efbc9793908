// Answering one JSON-RPC request text.
#include "modules/confeng/settings_rpc.h"

#include <cstdlib>
#include <cstring>

#include "modules/confeng/settings_check.h"
#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_tree.h"

namespace {

// Turns one request text into one reply text. settings_rpc_reply parses the request, checks its
// shape and picks a branch by method name. Reads build a separate result from the store's tree
// inside its Read callback, or from the defaults tree. Both kinds of write become one list of
// paths and values, which write_values applies in a single Update, so they stand or fall together.
// Replies, good or bad, leave through dump.
constexpr const char kOk[] = "CE_RET_OK";

// Owns one JSON reference.
struct Json {
  json_t *value;
  // Takes over the caller's reference without adding one, so a borrowed pointer, such as
  // json_object_get returns, must not be given here. Null is fine: json_decref ignores it.
  explicit Json(json_t *v) : value(v) {}
  ~Json() { json_decref(value); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
};

// Built on the first call and shared from then on, so callers borrow the tree and must not release
// it. It can be null, which they test for.
json_t *defaults() {
  static json_t *const tree = settings_defaults();
  return tree;
}

// The reply text; the dumped copy is overwritten, as a reply may carry the
// values of secret settings.
std::string dump(json_t *reply) {
  char *text = reply ? json_dumps(reply, JSON_COMPACT) : nullptr;
  // The fixed text stands in when packing or dumping failed; its id is 0, since a null reply has
  // no id left to copy.
  std::string out = text ? text : "{\"id\":0,\"result\":null,\"error\":\"out of memory\"}";
  if (text) explicit_bzero(text, strlen(text));
  free(text);
  return out;
}

std::string error_reply(json_int_t id, const std::string &error) {
  Json reply(json_pack("{s:I, s:n, s:s}", "id", id, "result", "error", error.c_str()));
  return dump(reply.value);
}

// The O format adds a reference, so the caller still owns result and releases it itself; with o
// its holder would release it a second time.
std::string result_reply(json_int_t id, json_t *result) {
  Json reply(json_pack("{s:I, s:O, s:n}", "id", id, "result", result, "error"));
  return dump(reply.value);
}

// One entry of a write's result.
json_t *entry(const std::string &path, const char *result, const char *text) {
  return json_pack("{s:s, s:{s:s, s:s}}", "prefix", path.c_str(), "error_table", "result", result,
                   "result_EN", text);
}

// The asked paths: an array of strings, or one string.
bool path_list(json_t *paths, std::vector<std::string> *out) {
  if (json_is_string(paths)) {
    out->push_back(json_string_value(paths));
    return true;
  }
  if (!json_is_array(paths)) return false;
  size_t i;
  json_t *path;
  json_array_foreach(paths, i, path) {
    if (!json_is_string(path)) return false;
    out->push_back(json_string_value(path));
  }
  return true;
}

// {path: value} of the paths found in tree; unknown paths are left out.
json_t *values_of(json_t *tree, const std::vector<std::string> &paths) {
  json_t *result = json_object();
  // The values are deep copies because the reply is built after Read has returned, when the store
  // may replace its tree. A path asked twice gives one member.
  for (const std::string &path : paths)
    if (json_t *value = tree ? tree_get(tree, path) : nullptr)
      json_object_set_new(result, path.c_str(), json_deep_copy(value));
  return result;
}

// The stored flag name of path: an integer in the flags member, else 0.
json_int_t stored_flag(json_t *tree, const char *path, const char *name) {
  // json_object_get gives null for a null or non-object argument, so the chain needs no checks.
  // The path is one key here, its dots not split.
  json_t *flags = json_object_get(json_object_get(tree, kValueFlagsMember), path);
  json_t *flag = json_object_get(flags, name);
  return json_is_integer(flag) ? json_integer_value(flag) : 0;
}

// {path: {flag: value}} for each path of the request object.
json_t *flags_of(json_t *tree, json_t *asked) {
  json_t *result = json_object();
  const char *path;
  json_t *names;
  json_object_foreach(asked, path, names) {
    json_t *flags = json_object();
    if (json_is_string(names)) {
      const char *name = json_string_value(names);
      json_object_set_new(flags, name, json_integer(stored_flag(tree, path, name)));
    }
    size_t i;
    json_t *name;
    // Runs zero times when names is a string, since jansson reports a size of 0 for a non-array.
    json_array_foreach(names, i, name) {
      if (json_is_string(name))
        json_object_set_new(flags, json_string_value(name),
                            json_integer(stored_flag(tree, path, json_string_value(name))));
    }
    json_object_set_new(result, path, flags);
  }
  return result;
}

// Stores each (path, value); entries gets one entry per path -> "", or why
// the values as a whole were refused. A write with any failing entry stores
// nothing: an answer with an error leaves the settings as they were.
std::string write_values(SettingsStore *store,
                         const std::vector<std::pair<std::string, json_t *>> &values,
                         json_t *entries, std::vector<std::string> *changed) {
  std::vector<const char *> results;
  std::string refusal;
  bool all_set = true;
  // Update runs the callback on a copy of the tree. If it cannot lock the file or copy the tree,
  // the callback does not run and results stays empty.
  const bool stored = store->Update(
      [&](json_t *tree, std::vector<std::string> *paths) {
        for (const auto &[path, value] : values) {
          // A path the tree cannot hold is refused with its reason.
          const std::string fault = settings_path_fault(path);
          if (!fault.empty() && refusal.empty())
            refusal = settings_printable(path.substr(0, kPathShown) + ": " + fault);
          bool differs = false;
          const bool ok = value && tree_set(tree, path, value, &differs);
          // A null value means a path the defaults do not hold. The loop goes on after a failure,
          // so results has one item per value, at the same index.
          results.push_back(ok ? kOk : value ? "CE_RET_INVALID_PATH" : "CE_RET_NOT_FOUND");
          all_set = all_set && ok;
          if (differs) paths->push_back(path);
        }
        // Checked after the whole list is applied, so values written together are judged together.
        if (all_set && refusal.empty() && !values.empty()) {
          std::vector<std::string> written;
          for (const auto &value : values) written.push_back(value.first);
          refusal = settings_check(tree, written);
        }
        // Emptying paths is what cancels the write: Update then throws its copy away and returns
        // true.
        if (!all_set || !refusal.empty()) paths->clear();
      },
      changed);
  if (!refusal.empty()) return refusal;
  for (size_t i = 0; i < values.size(); i++) {
    // stored must be tested first, as results may be empty without it. For one good and one bad
    // path, the good one turns from kOk into CE_RET_NOT_STORED and the bad one keeps its own
    // reason.
    const char *result = !stored                    ? "CE_RET_STORAGE_ERROR"
                         : results[i] != kOk || all_set ? results[i]
                                                        : "CE_RET_NOT_STORED";
    const char *text = result == kOk                                  ? "OK"
                       : strcmp(result, "CE_RET_INVALID_PATH") == 0   ? "Invalid setting path"
                       : strcmp(result, "CE_RET_NOT_FOUND") == 0      ? "Setting has no default"
                       : strcmp(result, "CE_RET_NOT_STORED") == 0
                           ? "Not stored: another value of the write was refused"
                           : "Settings cannot be stored";
    json_array_append_new(entries, entry(values[i].first, result, text));
  }
  return "";
}

}  // namespace

std::string settings_rpc_reply(SettingsStore *store, const char *request,
                               std::vector<std::string> *changed) {
  changed->clear();
  Json doc(request ? json_loads(request, JSON_REJECT_DUPLICATES, nullptr) : nullptr);
  if (!json_is_object(doc.value)) return error_reply(0, "request is not a JSON object");
  json_t *id_value = json_object_get(doc.value, "id");
  // Read before the checks below so that their error replies can carry it; a missing or
  // non-integer id becomes 0.
  const json_int_t id = json_is_integer(id_value) ? json_integer_value(id_value) : 0;
  const char *method = json_string_value(json_object_get(doc.value, "method"));
  json_t *params = json_object_get(doc.value, "params");
  if (!method) return error_reply(id, "request has no method");
  if (!json_is_object(params)) return error_reply(id, "request has no params object");
  json_t *paths = json_object_get(params, "paths");
  std::vector<std::string> asked;

  if (strcmp(method, "_CE.rpc_api.screen_values_get") == 0 ||
      strcmp(method, "_CE.rpc_api.screen_default_get") == 0) {
    if (!path_list(paths, &asked)) return error_reply(id, "paths must be a list of texts");
    json_t *result = nullptr;
    if (strcmp(method, "_CE.rpc_api.screen_default_get") == 0)
      result = values_of(defaults(), asked);
    else
      store->Read([&](json_t *tree) { result = values_of(tree, asked); });
    Json hold(result);
    return result ? result_reply(id, result) : error_reply(id, "out of memory");
  }
  if (strcmp(method, "_CE.rpc_api.value_flags_get") == 0) {
    if (!json_is_object(paths)) return error_reply(id, "paths must be an object");
    json_t *result = nullptr;
    store->Read([&](json_t *tree) { result = flags_of(tree, paths); });
    Json hold(result);
    return result_reply(id, result);
  }
  std::vector<std::pair<std::string, json_t *>> values;
  if (strcmp(method, "_CE.rpc_api.screen_values_set") == 0) {
    json_t *given = json_object_get(params, "values");
    if (!json_is_object(given)) return error_reply(id, "values must be an object");
    const char *path;
    json_t *value;
    // The values are borrowed from doc, which outlives the write.
    json_object_foreach(given, path, value) values.emplace_back(path, value);
  } else if (strcmp(method, "_CE.rpc_api.screen_values_set_todefault") == 0) {
    if (!path_list(paths, &asked)) return error_reply(id, "paths must be a list of texts");
    for (const std::string &path : asked)
      values.emplace_back(path, defaults() ? tree_get(defaults(), path) : nullptr);
  } else {
    return error_reply(id, std::string("method not supported: ") + method);
  }
  Json entries(json_array());
  const std::string refusal = write_values(store, values, entries.value, changed);
  // A refusal replaces the entries with one error; a bad path without one still gets a normal
  // reply, whose entries tell what failed.
  if (!refusal.empty()) return error_reply(id, "settings refused: " + refusal);
  return result_reply(id, entries.value);
}
