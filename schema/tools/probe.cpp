// Registry look-ups and JSON round trips by settings type id.
#include "schema/tools/probe.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "schema/catalog.h"
#include "schema/registry.h"

namespace {

// Finds the functions of a settings type by id and sends one JSON value through its get, set and
// free. SchemaCatalog and SettingsTypeRegistry are used as parallel arrays: index i means the same
// type in both, and SettingsTypeRegistryCount bounds both, so their order must stay in step. Ids
// are compared here as u32, while the registry look-up takes the same bits as an int.
const SchemaCatalogRow *catalog_row(u32 id) {
  for (std::size_t i = 0; i < SettingsTypeRegistryCount; ++i) {
    if (SchemaCatalog[i].type_id == id) return &SchemaCatalog[i];
  }
  return nullptr;
}

struct JsonUnref {
  void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonUnref>;

}  // namespace

bool probe_parse_id(const char *text, int *id) {
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  // Allows signed and unsigned spellings of one id: -1 and 4294967295 give the same int.
  if (value < -2147483648LL || value > 4294967295LL) return false;
  *id = static_cast<int>(static_cast<u32>(value));
  return true;
}

const char *probe_lookup_name(int id, const char *op) {
  const SettingsFn fn = SettingsTypeLookup(id, op);
  if (!fn) return "null";
  for (std::size_t i = 0; i < SettingsTypeRegistryCount; ++i) {
    const SettingsTypeEntry &row = SettingsTypeRegistry[i];
    // The name is found by function address, so a function shared by several rows gets the name
    // from the first.
    if (fn == reinterpret_cast<SettingsFn>(row.get)) return SchemaCatalog[i].get_name;
    if (fn == reinterpret_cast<SettingsFn>(row.set)) return SchemaCatalog[i].set_name;
    if (fn == reinterpret_cast<SettingsFn>(row.free)) return SchemaCatalog[i].free_name;
  }
  return "?";
}

ProbeStatus probe_get_set(int id, const std::string &input, std::string *output) {
  const auto get = reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(id, "get"));
  const auto set = reinterpret_cast<SettingsSetFn>(SettingsTypeLookup(id, "set"));
  const auto release = reinterpret_cast<SettingsFreeFn>(SettingsTypeLookup(id, "free"));
  const SchemaCatalogRow *row = catalog_row(static_cast<u32>(id));
  if (!get || !set || !release || !row) return PROBE_NO_ROW;

  json_error_t error;
  JsonPtr in(json_loadb(input.data(), input.size(), JSON_DECODE_ANY, &error));
  if (!in) {
    *output = error.text;
    return PROBE_BAD_INPUT;
  }
  // Exactly the structure's size, so that an overrun shows under a sanitizer.
  std::unique_ptr<void, decltype(&std::free)> obj(std::calloc(1, row->size ? row->size : 1), &std::free);
  if (!obj) {
    *output = "out of memory";
    return PROBE_BAD_INPUT;
  }

  json_t *slot = in.get();
  ProbeStatus status = PROBE_OK;
  if (get(&slot, obj.get(), 0) != 0) {
    status = PROBE_GET_FAILED;
  } else {
    json_t *written = nullptr;
    const int result = set(&written, obj.get(), 0);
    // Owned before result is checked, so a value left by a failed set is dropped too.
    JsonPtr out(written);
    char *text = result == 0 && out ? json_dumps(out.get(), JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    if (text) {
      *output = text;
      std::free(text);
    } else {
      status = PROBE_SET_FAILED;
    }
  }
  void *ctx = nullptr;
  // Runs even after a failed get, which may have filled part of the structure; an earlier failure
  // keeps its status.
  if (release(&ctx, obj.get(), 0) != 0 && status == PROBE_OK) status = PROBE_FREE_FAILED;
  return status;
}
