// Dotted settings paths ("daemon.settings.general") over a JSON tree of
// objects. "" names the whole tree. A path has at most
// kSettingsShapeMax.path_parts parts (schema/settings_bounds.h).
#pragma once

#include <jansson.h>

#include <string>

// Why the tree's shape cannot hold path (more parts than it allows), or
// "" when it can.
std::string settings_path_fault(const std::string &path);

// How much of a refused path a reason shows.
constexpr size_t kPathShown = 256;

// The values of value: itself and every member and item below it.
size_t settings_value_count(json_t *value);

// The value at path (borrowed), or none.
json_t *tree_get(json_t *root, const std::string &path);

// Stores a copy of value at path, creating the objects on the way ->
// false when a part of the path is empty, settings_path_fault refuses it
// or an object on the way is some other value; *changed says whether the
// stored value differs now. Path "" replaces the whole tree's members and
// needs an object.
bool tree_set(json_t *root, const std::string &path, json_t *value, bool *changed);

// Whether a watch of watched sees a change of changed: the same path, one
// below the other, or either of them "".
bool paths_related(const std::string &watched, const std::string &changed);
