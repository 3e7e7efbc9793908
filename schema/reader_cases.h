// Table-driven reads of registered settings types for the schema tests: a
// base document is edited at one path, read through the registry's "get"
// entry, and either written back and inspected at that path or, after a
// failure, checked for the members read before it. Every structure is
// released through the registry whatever the outcome.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "schema/catalog.h"
#include "schema/registry.h"
#include "schema/runtime/engine.h"
#include "schema/test_support.h"

namespace schema_test {

struct ReaderCase {
  u32 id;
  // "file.json", "file.json:KEY" (the value under KEY), "#ID" (the document
  // written for a zero structure of registered type ID) or literal JSON.
  const char *base;
  // Slash-separated keys and indexes of the edited value; "" is the whole
  // document.
  const char *path;
  // The value put there as JSON, "@N" for a text of N bytes, or null to
  // remove the key.
  const char *value;
  int result;
  // After a successful read: what the type writes back at `path` (same
  // forms as `value`); null to skip.
  const char *expect = nullptr;
  // After a failed read: a member path that must hold what was read.
  const char *kept = nullptr;
};

inline const SchemaCatalogRow *catalog_row(u32 id) {
  for (std::size_t row = 1; row < SettingsTypeRegistryCount; ++row) {
    if (SchemaCatalog[row].type_id == id) return &SchemaCatalog[row];
  }
  return nullptr;
}

inline std::vector<std::string> split_path(const std::string &path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

inline bool is_index(const std::string &part) {
  return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
}

inline json_t *child(json_t *json, const std::string &part) {
  return is_index(part) ? json_array_get(json, std::stoul(part)) : json_object_get(json, part.c_str());
}

inline json_t *value_of(const char *spec) {
  if (spec[0] == '@') return json_string(std::string(std::strtoul(spec + 1, nullptr, 10), 'x').c_str());
  json_error_t error;
  json_t *json = json_loads(spec, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
  EXPECT_NE(json, nullptr) << spec << ": " << error.text;
  return json;
}

inline std::string fixture_text(const std::string &name) {
  std::ifstream in(std::string(SCHEMA_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a structure of `row`'s type, released through the registry.
class HeldRecord {
 public:
  explicit HeldRecord(const SchemaCatalogRow *row) : row_(row), bytes_(row->size ? row->size : 1) {}
  ~HeldRecord() {
    void *ctx = nullptr;
    EXPECT_EQ(SettingsTypeRegistry[index()].free(&ctx, bytes_.data(), 0), 0) << row_->type_name;
  }
  HeldRecord(const HeldRecord &) = delete;
  HeldRecord &operator=(const HeldRecord &) = delete;

  int get(json_t *json) { return SettingsTypeRegistry[index()].get(&json, bytes_.data(), 0); }
  JsonPtr set() {
    json_t *out = nullptr;
    const int result = SettingsTypeRegistry[index()].set(&out, bytes_.data(), 0);
    JsonPtr owned(out);
    return result == 0 ? std::move(owned) : nullptr;
  }
  u8 *bytes() { return bytes_.data(); }

 private:
  std::size_t index() const { return static_cast<std::size_t>(row_ - SchemaCatalog); }
  const SchemaCatalogRow *row_;
  std::vector<u8> bytes_;
};

inline JsonPtr base_document(const char *base) {
  const std::string spec = base;
  if (spec[0] == '#') {
    const SchemaCatalogRow *row = catalog_row(static_cast<u32>(std::stoul(spec.substr(1))));
    EXPECT_NE(row, nullptr) << spec;
    if (!row) return nullptr;
    HeldRecord zero(row);
    return zero.set();
  }
  if (spec[0] == '{' || spec[0] == '[' || spec[0] == '"') return JsonPtr(value_of(base));
  const std::size_t colon = spec.find(':');
  JsonPtr doc = parse(fixture_text(spec.substr(0, colon)).c_str());
  if (colon == std::string::npos || !doc) return doc;
  return JsonPtr(json_incref(json_object_get(doc.get(), spec.substr(colon + 1).c_str())));
}

// Puts `value` (null: removes the key) at `path` of `doc`; an empty path
// replaces the whole document, or keeps it for a null value.
inline JsonPtr edit(JsonPtr doc, const char *path, const char *value) {
  const std::vector<std::string> parts = split_path(path);
  if (parts.empty()) return value ? JsonPtr(value_of(value)) : std::move(doc);
  json_t *parent = doc.get();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = child(parent, parts[i]);
  EXPECT_NE(parent, nullptr) << path;
  if (!parent) return doc;
  const std::string &last = parts.back();
  if (!value) {
    EXPECT_EQ(json_object_del(parent, last.c_str()), 0) << path;
  } else if (json_is_array(parent)) {
    EXPECT_EQ(json_array_set_new(parent, std::stoul(last), value_of(value)), 0) << path;
  } else {
    json_object_set_new(parent, last.c_str(), value_of(value));
  }
  return doc;
}

// The member of a structure at `path`, with its descriptor.
struct MemberAt {
  const SchemaType *type = nullptr;
  const u8 *at = nullptr;
};

inline MemberAt member_at(const SchemaType *type, const u8 *bytes, const char *path) {
  MemberAt m{type, bytes};
  for (const std::string &part : split_path(path)) {
    while (m.type->kind == SchemaKind::Alias) m.type = m.type->element;
    if (m.type->kind == SchemaKind::Record) {
      const SchemaMember *found = nullptr;
      for (u32 i = 0; i < m.type->count; ++i) {
        if (part == m.type->members[i].key) found = &m.type->members[i];
      }
      if (!found) return {};
      m = {found->type, m.at + found->offset};
    } else if (m.type->kind == SchemaKind::Array && is_index(part)) {
      const u8 *items;
      std::memcpy(&items, m.at, sizeof items);
      i32 count;
      std::memcpy(&count, m.at + kSchemaPointerSize, sizeof count);
      const unsigned long index = std::stoul(part);
      if (!items || index >= static_cast<unsigned long>(count)) return {};
      m = {m.type->element, items + index * m.type->element->size};
    } else {
      return {};
    }
  }
  return m;
}

inline bool holds_something(const MemberAt &m) {
  if (!m.type) return false;
  for (u32 i = 0; i < m.type->size; ++i) {
    if (m.at[i]) return true;
  }
  return false;
}

inline std::string describe(const ReaderCase &c) {
  return std::to_string(c.id) + " " + c.base + " /" + c.path + " <- " + (c.value ? c.value : "(removed)");
}

// Runs one table; every row's structure is released through the registry.
inline void run_reader_cases(const ReaderCase *cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const ReaderCase &c = cases[i];
    SCOPED_TRACE(describe(c));
    const SchemaCatalogRow *row = catalog_row(c.id);
    ASSERT_NE(row, nullptr);
    JsonPtr doc = edit(base_document(c.base), c.path, c.value);
    HeldRecord held(row);
    ASSERT_EQ(held.get(doc.get()), c.result);
    if (c.result == 0 && c.expect) {
      JsonPtr back = held.set();
      ASSERT_NE(back, nullptr);
      json_t *at = back.get();
      for (const std::string &part : split_path(c.path)) at = child(at, part);
      JsonPtr want(value_of(c.expect));
      EXPECT_TRUE(json_equal(at, want.get())) << "/" << c.path << " written back as " << dump(at);
    }
    if (c.result != 0 && c.kept) {
      EXPECT_TRUE(holds_something(member_at(row->type, held.bytes(), c.kept))) << "lost " << c.kept;
    }
  }
}

}  // namespace schema_test
