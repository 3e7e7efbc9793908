// The update client's engine operations sent through the engine host to a
// loader image loaded for the purpose, with paths and names as UTF-16.
#include "daemon/update/update_engine_ops.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/host/engine_context.h"
#include "engine/host/engine_operations.h"
#include "engine/services/api_callback.h"
#include "platform/charset.h"

// Serves the update client's table of engine operations by turning each call into a call of the
// engine host. load makes an engine whose context the other operations hand to the host, and
// unload ends it; a handle from open_file is used with module_type, module_version and close_file
// on the same engine. Text goes in as UTF-16 through Wide, which refuses what does not fit before
// the host is asked. Output values are written once the host has returned 0, except that
// check_compat clears its marks beforehand.
struct UpdateEngine {
  EngineContext context;
};

namespace {

constexpr size_t kPathUnits = 4096;
constexpr size_t kNameUnits = 64;
constexpr u32 kAnyKind = 0xFFFFFFFF;
constexpr u32 kOpenModuleFile = 0x900;

// A path or name as UTF-16; empty when it would not fit whole, so that a
// cut path never names another file.
class Wide {
 public:
  explicit Wide(const char *text, size_t units = kPathUnits) : units_(units, 0) {
    // The strict comparison leaves a unit for the ending zero: with 33 units, 32 bytes pass and 33
    // are refused. UTF-16 never needs more units than UTF-8 has bytes, so the byte length is a
    // sufficient bound. Null leaves ok_ false, yet get() still points to a zeroed buffer.
    if (text && strlen(text) < units) {
      StrToUtf16(text, units_.data(), units);
      ok_ = true;
    }
  }
  bool ok() const { return ok_; }
  u16 *get() { return units_.data(); }

 private:
  std::vector<u16> units_;
  bool ok_ = false;
};

void *handle_of(u64 handle) { return reinterpret_cast<void *>(static_cast<uintptr_t>(handle)); }

// The host takes the size in a pointer-typed parameter, so the number itself travels as the
// pointer value and must not be dereferenced here. Name buffers give it in UTF-16 units,
// check_compat in bytes.
void *count_of(size_t count) { return reinterpret_cast<void *>(static_cast<uintptr_t>(count)); }

UpdateEngine *load(const char *module_dir, const char *compat_path) {
  if (!module_dir) return nullptr;
  std::string dir = module_dir;
  // The empty test must come first, since back() on an empty string is undefined.
  if (dir.empty() || dir.back() != '/') dir += '/';
  Wide wide_dir(dir.c_str()), wide_compat(compat_path);
  // wide_compat is also not ok when compat_path is null, so its state counts only if a path was
  // given.
  if (!wide_dir.ok() || (compat_path && !wide_compat.ok())) return nullptr;
  auto *engine = new (std::nothrow) UpdateEngine{};
  if (!engine) return nullptr;
  if (engine_load(wide_dir.get(), &engine->context, api_callback, nullptr, nullptr,
                  compat_path ? wide_compat.get() : nullptr, nullptr, nullptr) != ENGINE_OK) {
    delete engine;
    return nullptr;
  }
  return engine;
}

void unload(UpdateEngine *engine) {
  if (!engine) return;
  // The context lies inside the engine object, so the host has to finish with it before the
  // delete.
  engine_unload(&engine->context);
  delete engine;
}

int open_file(UpdateEngine *engine, const char *path, u64 *handle) {
  Wide wide(path);
  if (!wide.ok()) return ENGINE_E_INVALID_ARG;
  void *opened = nullptr;
  const u32 rc = engine_op_3018(&engine->context, kAnyKind, 0, kOpenModuleFile, wide.get(),
                                nullptr, &opened);
  // On failure *handle keeps its old value, so callers must look at the result first.
  if (rc == 0) *handle = reinterpret_cast<uintptr_t>(opened);
  return static_cast<int>(rc);
}

void close_file(UpdateEngine *engine, u64 handle) {
  engine_op_3020(&engine->context, handle_of(handle));
}

int module_type(UpdateEngine *engine, u64 handle, char *type, size_t size, int *is64) {
  u16 text[kNameUnits] = {};
  u32 flag = 0;
  const u32 rc =
      engine_op_3029(&engine->context, handle_of(handle), text, count_of(kNameUnits), &flag);
  if (rc != 0) return static_cast<int>(rc);
  Utf16ToStr(text, type, size);
  *is64 = flag != 0;
  return 0;
}

int module_version(UpdateEngine *engine, u64 handle, char *version, size_t size, u64 *build) {
  u16 text[kNameUnits] = {};
  u64 number = 0;
  const u32 rc = engine_op_3022(&engine->context, handle_of(handle), text, count_of(kNameUnits),
                                &number, nullptr, nullptr, nullptr);
  if (rc != 0) return static_cast<int>(rc);
  Utf16ToStr(text, version, size);
  *build = number;
  return 0;
}

int type_number(UpdateEngine *engine, const char *type, u32 *number, u32 *platform) {
  // The engine takes type names of up to 32 units.
  Wide wide(type, 33);
  if (!wide.ok()) return ENGINE_E_INVALID_ARG;
  i32 word = 0;
  u32 id = 0;
  // The host returns the platform word before the id, the reverse of this function's own outputs.
  const u32 rc = engine_op_3027(&engine->context, wide.get(), &word, &id);
  if (rc != 0) return static_cast<int>(rc);
  *number = id;
  *platform = static_cast<u32>(word);
  return 0;
}

// Triples {id, platform, build} ended by a zero id, in slots of n triples.
std::vector<u32> triples(const UpdateCompatEntry *entries, int count, size_t slots) {
  // The zero fill supplies the ending id, so count must stay below slots: 2 entries in 5 slots
  // fill words 0 to 5 of 15, and word 6 is the end.
  std::vector<u32> out(3 * slots, 0);
  for (int i = 0; i < count; ++i) {
    out[3 * i] = entries[i].type;
    out[3 * i + 1] = entries[i].platform;
    out[3 * i + 2] = static_cast<u32>(entries[i].build);
  }
  return out;
}

int check_compat(UpdateEngine *engine, const UpdateCompatEntry *installed, int installed_count,
                 UpdateCompatEntry *offered, int offered_count) {
  if (installed_count < 0 || offered_count < 0 || (installed_count && !installed)) {
    return ENGINE_E_INVALID_ARG;
  }
  // Clearing first means a failed host call leaves no offer marked as accepted.
  for (int i = 0; i < offered_count; ++i) offered[i].accepted = 0;
  // One slot more than the longer list keeps room for the ending zero id.
  const size_t slots =
      static_cast<size_t>(installed_count > offered_count ? installed_count : offered_count) + 1;
  std::vector<u32> have = triples(installed, installed_count, slots);
  std::vector<u32> fresh = triples(offered, offered_count, slots);
  std::vector<u32> accepted(3 * slots, 0);
  // One byte count covers the three lists, which is why they share a slot count: 2 installed and 4
  // offered give 5 slots of 12 bytes, 60 in all.
  const u32 rc = engine_op_3026(&engine->context, have.data(), fresh.data(), accepted.data(),
                                count_of(3 * sizeof(u32) * slots));
  if (rc != 0) return static_cast<int>(rc);
  // Accepted triples are matched by id and platform, not by position or build; the slots bound
  // ends the walk even if no zero id is found.
  for (size_t k = 0; k < slots && accepted[3 * k] != 0; ++k)
    for (int i = 0; i < offered_count; ++i)
      if (offered[i].type == accepted[3 * k] && offered[i].platform == accepted[3 * k + 1])
        offered[i].accepted = 1;
  return 0;
}

int apply(UpdateEngine *engine, const char *base, const char *payload, const char *output,
          u32 flags) {
  Wide wide_base(base), wide_payload(payload), wide_output(output);
  if (!wide_base.ok() || !wide_payload.ok() || !wide_output.ok()) return ENGINE_E_INVALID_ARG;
  return static_cast<int>(engine_op_3011(&engine->context, wide_base.get(), wide_payload.get(),
                                         wide_output.get(), flags));
}

// Filled by position, so the order here must follow the member order of UpdateEngineOps.
const UpdateEngineOps kOps = {load,        unload,       open_file,    close_file, module_type,
                              module_version, type_number, check_compat, apply};

}  // namespace

const UpdateEngineOps *update_engine_ops() { return &kOps; }

void update_engine_ops_install() { upd_set_engine_ops(&kOps); }
