// Feeds arbitrary JSON to the reader of every registered settings type, and
// of a test-only record that holds every kind of member, and writes back and
// releases what it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/catalog.h"
#include "schema/registry.h"
#include "schema/testgen/descs.h"
#include "schema/tools/probe.h"

namespace {

void read_write_release(const SchemaType *type, const std::string &input) {
  json_t *in = json_loadb(input.data(), input.size(), JSON_DECODE_ANY, nullptr);
  if (!in) return;
  void *obj = std::calloc(1, type->size);
  json_t *slot = in;
  if (schema_get_entry(type, &slot, obj, 0) == 0) {
    json_t *out = nullptr;
    schema_set_entry(type, &out, obj, 0);
    json_decref(out);
  }
  void *ctx = nullptr;
  schema_free_entry(type, &ctx, obj, 0);
  std::free(obj);
  json_decref(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the type, the rest is the JSON text.
  const std::size_t choice = (data[0] | data[1] << 8) % (SettingsTypeRegistryCount + 1);
  const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
  if (choice == SettingsTypeRegistryCount) {
    read_write_release(&schema_type_TestOuterRec, input);
    return 0;
  }
  std::string output;
  probe_get_set(static_cast<int>(SchemaCatalog[choice].type_id), input, &output);
  return 0;
}
