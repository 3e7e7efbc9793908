// Checking settings against their types and the defaults document before
// they are stored. Below a path that a settings type describes, the type
// decides; elsewhere the kind of the default is the type. The stored whole
// must hold every member of the defaults. Records inside arrays (tasks,
// exclusions) have no defaults, so there every member of the type is
// required, as the programs' readers require them.
#include "modules/confeng/settings_check.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/confeng/settings_defaults.h"
#include "modules/confeng/settings_tree.h"
#include "platform/account_name.h"
#include "schema/generated/descs.h"
#include "schema/schedule/schedule_trigger.h"
#include "schema/settings_bounds.h"

namespace {

// The settings types of the subtrees the programs read whole.
struct TypedRoot {
  const char *path;
  const SchemaType *type;
};
const TypedRoot kTypedRoots[] = {
    {"daemon.settings", &schema_type_DaemonSettingsAltRec},
    {"plugins.scache", &schema_type_ScachePluginSettingsRec},
    {"plugins.fac", &schema_type_FacSettingsRec},
};

// The defaults that a tree must hold, new for each check: the companion
// may be unloaded, so it keeps no tree of its own.
json_t *required_defaults() { return settings_defaults(); }

// Whether one of the paths lies inside the other ("a.b" and "a.b.c" or
// "a.b[2]"; "" holds every path).
bool nested(const std::string &a, const std::string &b) {
  const std::string &outer = a.size() <= b.size() ? a : b;
  const std::string &inner = a.size() <= b.size() ? b : a;
  if (outer.empty()) return true;
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '.' || inner[outer.size()] == '[';
}

// "runtime" is the daemon's own run-time state, which it publishes as it
// likes: outside the objects it reads back whole (the table's kWhole rows,
// and the way to them) its members may be missing, but those there keep
// their kinds.
bool may_be_missing(const std::string &path) {
  if (path.compare(0, 7, "runtime") != 0 || (path.size() > 7 && path[7] != '.')) return false;
  for (size_t i = 0; i < kSettingsBoundsCount; ++i)
    if (kSettingsBounds[i].kind == SettingsBoundKind::kWhole &&
        nested(path, kSettingsBounds[i].member))
      return false;
  return true;
}

const SchemaType *resolved(const SchemaType *type) {
  while (type && type->kind == SchemaKind::Alias) type = type->element;
  return type;
}

const SchemaType *root_type(const std::string &path) {
  for (const TypedRoot &root : kTypedRoots)
    if (path == root.path) return root.type;
  return nullptr;
}

constexpr char kTasksPath[] = "daemon.settings.scheduler.settings.tasks";

// path with each array index left out ("a[3].b" -> "a[].b").
std::string without_indexes(const std::string &path) {
  std::string out;
  bool in_index = false;
  for (char c : path) {
    if (c == ']') in_index = false;
    if (!in_index) out += c;
    if (c == '[') in_index = true;
  }
  return out;
}

// Narrows [*low, *high] to the range row of path's member -> whether it
// has one.
bool narrow_to_readers(const std::string &path, json_int_t *low, json_int_t *high) {
  const SettingsBound *row = settings_bound(without_indexes(path).c_str());
  if (!row || row->kind != SettingsBoundKind::kRange) return false;
  *low = std::max<json_int_t>(*low, row->low);
  *high = std::min<json_int_t>(*high, row->high);
  return true;
}

const SchemaMember *member_of(const SchemaType *record, const char *key) {
  for (u32 i = 0; i < record->count; ++i)
    if (strcmp(record->members[i].key, key) == 0) return &record->members[i];
  return nullptr;
}

std::string below(const std::string &path, const char *key) {
  return path.empty() ? key : path + "." + key;
}

std::string item(const std::string &path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// A JSON boolean, or an integer as older stored settings and the daemon's
// feature switches write a flag (not 0: on).
bool is_truth_value(json_t *value) { return json_is_boolean(value) || json_is_integer(value); }

class Checker {
 public:
  const std::string &Reason() const { return reason_; }
  const std::string &FailedPath() const { return failed_path_; }

  bool Value(json_t *value, json_t *fallback, const SchemaType *type, const std::string &path,
             bool strict) {
    type = resolved(type);
    return type ? Typed(value, fallback, type, path, strict) : Untyped(value, fallback, path);
  }

  // Every value of the bounds table's rows that a written path reaches,
  // wherever it stands (typed, in the defaults, or neither).
  bool Rows(json_t *tree, const std::vector<std::string> &written) {
    for (size_t i = 0; i < kSettingsBoundsCount; ++i) {
      const SettingsBound &row = kSettingsBounds[i];
      if (row.kind == SettingsBoundKind::kWhole) continue;
      const std::string member = row.member;
      const std::string reach = member.substr(0, member.find('['));
      const bool reached = std::any_of(written.begin(), written.end(),
                                       [&](const std::string &path) { return nested(path, reach); });
      if (reached && !Each(tree, member, 0, "", row)) return false;
    }
    return true;
  }

  // A whole tree written keeps top-level keys that name themselves as a
  // path: the settings dump is read back key by key as paths.
  bool TopLevelKeys(json_t *tree) {
    const char *key;
    json_t *value;
    json_object_foreach(tree, key, value) {
      if (!*key || strchr(key, '.'))
        return Fail(std::string("\"") + key + "\"", "not a name a settings path can hold");
    }
    return true;
  }

 private:
  // The values at pattern[from..] below node (at path), each checked
  // against row.
  bool Each(json_t *node, const std::string &pattern, size_t from, const std::string &path,
            const SettingsBound &row) {
    if (from >= pattern.size()) return Bound(node, path, row);
    size_t end = pattern.find('.', from);
    if (end == std::string::npos) end = pattern.size();
    std::string key = pattern.substr(from, end - from);
    const bool items = key.size() > 2 && key.compare(key.size() - 2, 2, "[]") == 0;
    if (items) key.resize(key.size() - 2);
    json_t *next = json_object_get(node, key.c_str());
    if (!next) return true;
    const std::string at = below(path, key.c_str());
    if (!items) return Each(next, pattern, end + 1, at, row);
    size_t i;
    json_t *element;
    json_array_foreach(next, i, element) {
      if (!Each(element, pattern, end + 1, item(at, i), row)) return false;
    }
    return true;
  }

  bool Bound(json_t *value, const std::string &path, const SettingsBound &row) {
    switch (row.kind) {
      case SettingsBoundKind::kRange:
        return Ranged(value, INT64_MIN, INT64_MAX, path);
      case SettingsBoundKind::kPeriod:
        if (json_is_integer(value) && json_integer_value(value) == 0) return true;
        if (!json_is_integer(value)) return Fail(path, "not an integer");
        if (settings_bound_holds(row.member, json_integer_value(value))) return true;
        return Fail(path, std::to_string(json_integer_value(value)) + " is neither 0 (off) nor within " +
                              std::to_string(row.low) + ".." + std::to_string(row.high));
      case SettingsBoundKind::kText: {
        if (!json_is_string(value)) return Fail(path, "not a text");
        const auto length = static_cast<int64_t>(json_string_length(value));
        if (length >= row.low && length <= row.high) return true;
        return Fail(path, "a text of " + std::to_string(length) + " bytes is outside " +
                              std::to_string(row.low) + ".." + std::to_string(row.high));
      }
      case SettingsBoundKind::kAccount:
      case SettingsBoundKind::kOwnAccount:
        return Account(value, path, row.kind == SettingsBoundKind::kOwnAccount);
      case SettingsBoundKind::kUrlEntries:
        return UrlEntries(value, path);
      case SettingsBoundKind::kLocaleName:
        if (json_is_string(value) &&
            settings_locale_name_valid(row.member, json_string_value(value),
                                       json_string_length(value)))
          return true;
        return Fail(path, "not a locale name (" + std::to_string(row.low) + " to " +
                              std::to_string(row.high) + " letters, digits and \"_.@-\")");
      case SettingsBoundKind::kTemplate:
        return Template(value, path, row);
      case SettingsBoundKind::kWhole:
        break;
    }
    return true;
  }

  bool Template(json_t *value, const std::string &path, const SettingsBound &row) {
    if (!json_is_string(value)) return Fail(path, "not a text");
    const size_t length = json_string_length(value);
    if (static_cast<int64_t>(length) > row.high)
      return Fail(path, "a template of " + std::to_string(length) + " bytes is longer than " +
                            std::to_string(row.high));
    const size_t placeholders = settings_template_placeholders(json_string_value(value), length);
    if (static_cast<int64_t>(placeholders) > row.low)
      return Fail(path, "a template of " + std::to_string(placeholders) +
                            " placeholders holds more than " + std::to_string(row.low));
    return true;
  }

  // value (an object or an array) at path holds no more members than the
  // tree's shape allows.
  bool Members(json_t *value, const std::string &path) {
    const size_t count = json_is_object(value) ? json_object_size(value) : json_array_size(value);
    if (count <= kSettingsShapeMax.members) return true;
    return Fail(path.substr(0, kPathShown), std::to_string(count) + " members are more than " +
                                                std::to_string(kSettingsShapeMax.members));
  }

  // value, at path depth levels below the root, keeps the tree's shape.
  bool Shape(json_t *value, const std::string &path, size_t depth) {
    if (!json_is_object(value) && !json_is_array(value)) return true;
    const SettingsShape &max = kSettingsShapeMax;
    const size_t count = json_is_object(value) ? json_object_size(value) : json_array_size(value);
    if (!Members(value, path)) return false;
    if (count > 0 && depth + 1 > max.depth)
      return Fail(path.substr(0, kPathShown),
                  "holds values nested deeper than " + std::to_string(max.depth) +
                            " levels below the root");
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
      if (!Shape(member, below(path, key), depth + 1)) return false;
    }
    size_t i;
    json_array_foreach(value, i, member) {
      if (!Shape(member, item(path, i), depth + 1)) return false;
    }
    return true;
  }

 public:
  // The values at the written paths, whatever describes them, keep the
  // tree's shape, and so does each object on the way to them, which a
  // write may have added a member to.
  bool Shapes(json_t *tree, const std::vector<std::string> &written) {
    for (const std::string &path : written) {
      const std::string fault = settings_path_fault(path);
      if (!fault.empty()) return Fail(path.substr(0, kPathShown), fault);
      if (!Ancestors(tree, path)) return false;
      json_t *value = tree_get(tree, path);
      const size_t depth = path.empty() ? 0 : std::count(path.begin(), path.end(), '.') + 1;
      if (value && !Shape(value, path, depth)) return false;
    }
    return true;
  }

  // The whole tree fits the one message in which a program reads it, and
  // its values what each program that reads it may hold. A tree that was
  // larger before the write, whatever was written, is left to the writes
  // that shrink it, as any fault stored before.
  bool Size(json_t *tree, const std::vector<std::string> &written) {
    return Within(tree, written, kBytes) && Within(tree, written, kValues);
  }

 private:

  // The objects from the root down to the one that holds path's value.
  bool Ancestors(json_t *tree, const std::string &path) {
    json_t *at = tree;
    std::string at_path;
    size_t start = 0;
    while (json_is_object(at)) {
      if (!Members(at, at_path)) return false;
      const size_t dot = path.find('.', start);
      if (dot == std::string::npos) break;
      at_path = path.substr(0, dot);
      at = json_object_get(at, path.substr(start, dot - start).c_str());
      start = dot + 1;
    }
    return true;
  }

  // A measure of the tree, its bound outside the daemon's own state and
  // its allowance inside it.
  struct Measure {
    const char *unit;
    size_t max;
    size_t own_max;
    size_t (*of_value)(json_t *value);
    // Whether an own state's member name and separator in its object count
    // with it: the bytes do, so that the rest of a tree at its bound stays
    // there when the daemon first writes its state, and its export imports.
    bool with_member_text;
  };

  static size_t compact_bytes(json_t *value) {
    return json_dumpb(value, nullptr, 0, JSON_COMPACT | JSON_ENCODE_ANY);
  }

  static constexpr Measure kBytes = {"bytes", kSettingsShapeMax.compact_bytes,
                                     kSettingsOwnStateBytes, compact_bytes, true};
  static constexpr Measure kValues = {"values", kSettingsShapeMax.values,
                                      kSettingsOwnStateValues, settings_value_count, false};

  // What the member at path adds to its object's compact text beyond its
  // value: its quoted name, the colon and, among others, a comma.
  static size_t member_text_bytes(json_t *tree, const std::string &path) {
    const size_t dot = path.rfind('.');
    json_t *object = dot == std::string::npos ? tree : tree_get(tree, path.substr(0, dot));
    json_t *name = json_string(dot == std::string::npos ? path.c_str() : path.c_str() + dot + 1);
    const size_t bytes = compact_bytes(name) + 1 + (json_object_size(object) > 1 ? 1 : 0);
    json_decref(name);
    return bytes;
  }

  // The measure of the value at path, split into the daemon's own state
  // and the rest.
  static void Split(json_t *tree, const std::string &path, const Measure &measure, size_t *own,
                    size_t *rest) {
    *own = *rest = 0;
    json_t *value = tree_get(tree, path);
    if (!value) return;
    const size_t total = measure.of_value(value);
    for (const char *state : kSettingsOwnState) {
      if (!nested(path, state)) continue;
      if (path.size() >= strlen(state)) {  // path lies inside the state
        *own = total;
        return;
      }
      json_t *inside = tree_get(tree, state);
      if (!inside) continue;
      *own += measure.of_value(inside);
      if (measure.with_member_text) *own += member_text_bytes(tree, state);
    }
    *rest = total > *own ? total - *own : 0;
  }

  // The measure of the tree is at most its bound outside the daemon's own
  // state and at most its allowance inside it, or was more before the write.
  bool Within(json_t *tree, const std::vector<std::string> &written, const Measure &measure) {
    size_t own, rest;
    Split(tree, "", measure, &own, &rest);
    if (rest <= measure.max && own <= measure.own_max) return true;
    size_t written_own = 0, written_rest = 0;
    for (const std::string &path : written) {
      size_t path_own, path_rest;
      Split(tree, path, measure, &path_own, &path_rest);
      written_own += path_own;
      written_rest += path_rest;
    }
    const bool rest_was_over = written_rest < rest && rest - written_rest > measure.max;
    if (rest > measure.max && !rest_was_over)
      return Fail("", "the whole of " + std::to_string(rest) + " " + measure.unit +
                          " is more than " + std::to_string(measure.max));
    const bool own_was_over = written_own < own && own - written_own > measure.own_max;
    if (own > measure.own_max && !own_was_over)
      return Fail("", "the daemon's own state of " + std::to_string(own) + " " + measure.unit +
                          " is more than " + std::to_string(measure.own_max));
    return true;
  }

  bool Account(json_t *value, const std::string &path, bool own) {
    const char *name = json_string_value(value);
    if (!name || strlen(name) != json_string_length(value) || !account_name_valid(name))
      return Fail(path, "not an account name (at most 32 of a-z, 0-9, _ and -, a final $ "
                        "allowed, not starting with a digit or -)");
    if (!own) return true;
    // The daemon runs its agents under it: never root's rights, and never
    // a name the start cannot make an account of.
    const passwd *account = getpwnam(name);
    if (account && account->pw_uid == 0) return Fail(path, "an account of uid 0");
    if (!account && getgrnam(name))
      return Fail(path, "a group of that name exists without an account");
    return true;
  }

  bool UrlEntries(json_t *value, const std::string &path) {
    if (!json_is_array(value)) return Fail(path, "not an array");
    size_t i;
    json_t *entry;
    json_array_foreach(value, i, entry) {
      if (!json_is_string(entry) ||
          !settings_url_entry_valid(json_string_value(entry), json_string_length(entry)))
        return Fail(item(path, i), "not an entry a URL list takes (a text, not empty, without "
                                   "a space or a control character)");
    }
    return true;
  }

  bool Fail(const std::string &path, const std::string &what) {
    failed_path_ = path;
    reason_ = settings_printable((path.empty() ? std::string("the settings") : path) + ": " + what);
    return false;
  }

  bool Typed(json_t *value, json_t *fallback, const SchemaType *type, const std::string &path,
             bool strict) {
    switch (type->kind) {
      case SchemaKind::Integer:
        return Integer(value, type, path);
      case SchemaKind::Bool:
        return is_truth_value(value) || Fail(path, "not a boolean");
      case SchemaKind::Char:
        if (json_is_string(value) && json_string_length(value) == 1) return true;
        if (json_is_integer(value) && json_integer_value(value) >= 0 && json_integer_value(value) <= 255)
          return true;
        return Fail(path, "not a character");
      case SchemaKind::Text:
      case SchemaKind::InlineText:
        return Text(value, type, path);
      case SchemaKind::Record:
        return Record(value, fallback, type, path, strict);
      case SchemaKind::Array:
      case SchemaKind::FixedArray:
        return Array(value, type, path);
      case SchemaKind::Alias:
        break;
    }
    return Value(value, fallback, type->element, path, strict);
  }

  bool Integer(json_t *value, const SchemaType *type, const std::string &path) {
    json_int_t low = 0, high = INT64_MAX;
    const unsigned bits = 8 * type->size;
    if (bits < 64) {
      low = type->is_signed ? -(json_int_t{1} << (bits - 1)) : 0;
      high = type->is_signed ? (json_int_t{1} << (bits - 1)) - 1 : (json_int_t{1} << bits) - 1;
    } else if (type->is_signed) {
      low = INT64_MIN;
    }
    return Ranged(value, low, high, path);
  }

  bool Ranged(json_t *value, json_int_t low, json_int_t high, const std::string &path) {
    if (!json_is_integer(value)) return Fail(path, "not an integer");
    narrow_to_readers(path, &low, &high);
    const json_int_t number = json_integer_value(value);
    if (number >= low && number <= high) return true;
    return Fail(path, std::to_string(number) + " is outside " + std::to_string(low) + ".." +
                          std::to_string(high));
  }

  bool Text(json_t *value, const SchemaType *type, const std::string &path) {
    if (!json_is_string(value)) return Fail(path, "not a text");
    const size_t length = json_string_length(value);
    if (memchr(json_string_value(value), '\0', length)) return Fail(path, "a text with a NUL");
    if (type && type->kind == SchemaKind::InlineText && length >= type->size)
      return Fail(path, "longer than " + std::to_string(type->size - 1) + " bytes");
    return true;
  }

  bool Record(json_t *value, json_t *fallback, const SchemaType *type, const std::string &path,
              bool strict) {
    if (!json_is_object(value)) return Fail(path, "not an object");
    for (u32 i = 0; i < type->count; ++i) {
      const SchemaMember &m = type->members[i];
      json_t *member = json_object_get(value, m.key);
      json_t *member_default = json_object_get(fallback, m.key);
      if (!member) {
        if (strict || member_default) return Fail(below(path, m.key), "missing");
        continue;
      }
      if (!Value(member, member_default, m.type, below(path, m.key), strict)) return false;
    }
    // What the defaults hold beyond the type is read all the same.
    const char *key;
    json_t *member_default;
    json_object_foreach(fallback, key, member_default) {
      if (member_of(type, key)) continue;
      json_t *member = json_object_get(value, key);
      if (!member) return Fail(below(path, key), "missing");
      if (!Untyped(member, member_default, below(path, key))) return false;
    }
    return true;
  }

  bool Array(json_t *value, const SchemaType *type, const std::string &path) {
    if (!json_is_array(value)) return Fail(path, "not an array");
    const size_t count = json_array_size(value);
    const bool too_many = type->kind == SchemaKind::FixedArray
                              ? count > type->count
                              : type->max_count >= 0 && count > static_cast<size_t>(type->max_count);
    const bool too_few =
        type->kind == SchemaKind::Array && count < static_cast<size_t>(type->min_count);
    if (too_many || too_few) return Fail(path, std::to_string(count) + " items are not allowed");
    const bool tasks = path == kTasksPath;
    size_t i;
    json_t *element;
    json_array_foreach(value, i, element) {
      if (!Value(element, nullptr, type->element, item(path, i), true)) return false;
      if (tasks && !Schedule(element, item(path, i))) return false;
    }
    return true;
  }

  // A task the type allows whose schedule the scheduler cannot build would
  // be dropped when the scheduler reads it.
  bool Schedule(json_t *task, const std::string &path) {
    json_t *trigger = json_object_get(task, "trigger");
    const ScheduleTrigger when{
        static_cast<i32>(json_integer_value(json_object_get(trigger, "date_type"))),
        json_integer_value(json_object_get(trigger, "settings_time")),
        static_cast<i32>(json_integer_value(json_object_get(trigger, "day_of_week"))),
        json_string_value(json_object_get(trigger, "userdef"))};
    ScheduleMask mask{};
    const ScheduleFault fault = schedule_trigger_mask(when, &mask);
    return fault.member == nullptr || Fail(below(path, "trigger") + "." + fault.member, fault.why);
  }

  // No type describes path: the default's kind is its type, and a typed
  // subtree further down is checked by its type.
  bool Untyped(json_t *value, json_t *fallback, const std::string &path) {
    if (json_is_object(fallback)) {
      if (!json_is_object(value)) return Fail(path, "not an object");
      const char *key;
      json_t *member;
      json_object_foreach(fallback, key, member) {
        json_t *given = json_object_get(value, key);
        if (!given && may_be_missing(below(path, key))) continue;
        if (!given) return Fail(below(path, key), "missing");
        if (!Value(given, member, root_type(below(path, key)), below(path, key), false))
          return false;
      }
      json_object_foreach(value, key, member) {
        if (json_object_get(fallback, key)) continue;
        const SchemaType *type = root_type(below(path, key));
        if (type && !Value(member, nullptr, type, below(path, key), false)) return false;
      }
      return true;
    }
    // The readers of values no type describes take integers into an int,
    // unless the table above says how they hold one.
    if (json_is_integer(fallback)) {
      json_int_t low = INT64_MIN, high = INT64_MAX;
      if (!narrow_to_readers(path, &low, &high)) low = INT32_MIN, high = INT32_MAX;
      return Ranged(value, low, high, path);
    }
    if (json_is_boolean(fallback)) return is_truth_value(value) || Fail(path, "not a boolean");
    if (json_is_string(fallback)) return Text(value, nullptr, path);
    if (json_is_array(fallback)) return json_is_array(value) || Fail(path, "not an array");
    // Neither a type nor a default: only its reader, if any, knows it.
    return true;
  }

  std::string reason_;
  std::string failed_path_;
};

// The value at path and the type and default that describe it -> the
// reason it may not be stored, or "", with the offending path in *failed.
std::string check_at(json_t *tree, json_t *required, const std::string &path,
                     std::string *failed) {
  json_t *fallback = required;
  // Walk down to path, following the type that describes each step.
  const SchemaType *type = nullptr;
  std::string at;
  size_t start = 0;
  while (start < path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    const std::string key = path.substr(start, dot - start);
    at = below(at, key.c_str());
    const SchemaType *record = resolved(type);
    if (record && record->kind == SchemaKind::Record) {
      const SchemaMember *m = member_of(record, key.c_str());
      type = m ? m->type : nullptr;
    } else {
      type = record ? nullptr : root_type(at);
    }
    fallback = json_object_get(fallback, key.c_str());
    start = dot + 1;
  }
  *failed = path;
  json_t *value = tree_get(tree, path);
  if (!value && (!fallback || may_be_missing(path))) return "";
  if (!value) return settings_printable(path.empty() ? "the settings" : path) + ": missing";
  if (path.empty() && !json_is_object(value)) return "the settings: not an object";
  Checker checker;
  if (checker.Value(value, fallback, type, path, false)) return "";
  *failed = checker.FailedPath();
  return checker.Reason();
}

}  // namespace

std::string settings_printable(std::string text) {
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '|') c = '?';
  return text;
}

std::string settings_check(json_t *tree, const std::vector<std::string> &written) {
  json_t *const required = required_defaults();
  if (!required) return "the settings defaults: out of memory";
  std::string refusal;
  std::string failed;
  {
    Checker checker;
    if (!checker.Shapes(tree, written)) refusal = checker.Reason();
  }
  // The written paths first, so the reason names what the writer gave.
  for (size_t i = 0; refusal.empty() && i < written.size(); i++)
    refusal = check_at(tree, required, written[i], &failed);
  if (refusal.empty()) {
    Checker checker;
    const bool whole = std::find(written.begin(), written.end(), "") != written.end();
    if (!checker.Rows(tree, written) || (whole && !checker.TopLevelKeys(tree)) ||
        !checker.Size(tree, written))
      refusal = checker.Reason();
  }
  if (refusal.empty()) {
    refusal = check_at(tree, required, "", &failed);
    // A fault away from every written path was stored before this write (a
    // file edited by hand, or kept from an earlier build): refusing the
    // write for it would refuse every write, the daemon's own among them.
    bool this_writes = false;
    for (const std::string &path : written) this_writes = this_writes || nested(path, failed);
    if (!this_writes) refusal.clear();
  }
  json_decref(required);
  return refusal;
}

std::string settings_check(json_t *tree, const std::string &path) {
  return settings_check(tree, std::vector<std::string>{path});
}
