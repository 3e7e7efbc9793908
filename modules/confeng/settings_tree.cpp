// Walking and writing dotted paths in the settings tree.
#include "modules/confeng/settings_tree.h"

#include <algorithm>
#include <vector>

#include "schema/settings_bounds.h"

namespace {

// Whatever the settings check takes, the store reads back at the next start
// and the JSON import reads again: both parse with jansson's depth limit.
static_assert(kSettingsShapeMax.depth < JSON_PARSER_MAX_DEPTH, "the store outgrows its reader");

// The parts of a non-empty path; false when one is empty or there are more
// than a path may have.
bool split(const std::string &path, std::vector<std::string> *parts) {
  size_t start = 0;
  while (true) {
    if (parts->size() == kSettingsShapeMax.path_parts) return false;
    const size_t dot = path.find('.', start);
    const size_t end = dot == std::string::npos ? path.size() : dot;
    if (end == start) return false;
    parts->push_back(path.substr(start, end - start));
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool below(const std::string &inner, const std::string &outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '.';
}

}  // namespace

std::string settings_path_fault(const std::string &path) {
  const size_t parts = path.empty() ? 0 : std::count(path.begin(), path.end(), '.') + 1;
  if (parts <= kSettingsShapeMax.path_parts) return "";
  return "a path of " + std::to_string(parts) + " parts is longer than " +
         std::to_string(kSettingsShapeMax.path_parts);
}

size_t settings_value_count(json_t *value) {
  size_t count = 1;
  const char *key;
  json_t *member;
  json_object_foreach(value, key, member) count += settings_value_count(member);
  size_t i;
  json_array_foreach(value, i, member) count += settings_value_count(member);
  return count;
}

json_t *tree_get(json_t *root, const std::string &path) {
  if (path.empty()) return root;
  std::vector<std::string> parts;
  if (!split(path, &parts)) return nullptr;
  json_t *at = root;
  for (const std::string &part : parts) {
    at = json_object_get(at, part.c_str());
    if (!at) return nullptr;
  }
  return at;
}

bool tree_set(json_t *root, const std::string &path, json_t *value, bool *changed) {
  *changed = false;
  if (!json_is_object(root) || !value) return false;
  if (path.empty()) {
    if (!json_is_object(value)) return false;
    if (json_equal(root, value)) return true;
    json_t *copy = json_deep_copy(value);
    if (!copy) return false;
    json_object_clear(root);
    const bool ok = json_object_update(root, copy) == 0;
    json_decref(copy);
    *changed = ok;
    return ok;
  }
  std::vector<std::string> parts;
  if (!split(path, &parts)) return false;
  // Refuse before creating anything, so a refused path leaves no trace.
  json_t *at = root;
  for (size_t i = 0; at && i + 1 < parts.size(); i++) {
    at = json_object_get(at, parts[i].c_str());
    if (at && !json_is_object(at)) return false;
  }
  at = root;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    json_t *next = json_object_get(at, parts[i].c_str());
    if (!next) {
      next = json_object();
      if (json_object_set_new(at, parts[i].c_str(), next) != 0) return false;
    } else if (!json_is_object(next)) {
      return false;
    }
    at = next;
  }
  json_t *old = json_object_get(at, parts.back().c_str());
  if (old && json_equal(old, value)) return true;
  if (json_object_set_new(at, parts.back().c_str(), json_deep_copy(value)) != 0) return false;
  *changed = true;
  return true;
}

bool paths_related(const std::string &watched, const std::string &changed) {
  return watched.empty() || changed.empty() || watched == changed || below(watched, changed) ||
         below(changed, watched);
}
