// Memory services: heap blocks, executable blocks for unpacked code and the
// module mappings of the qor_ layer.
#include <cstdlib>

#include "engine/services/service_result.h"
#include "engine/services/system_services.h"

namespace engine_service {

u32 CodeMemAlloc(u64 size, u32 flags, void **out) {
  if (!out) return SVC_INVALID_ARG;
  // A size whose page rounding overflows maps nothing and fails here too.
  void *block = qor_exec_alloc(size, flags);
  if (!block) return SVC_NO_MEMORY;
  *out = block;
  return SVC_OK;
}

u32 CodeMemFree(void *block) {
  if (!block) return SVC_INVALID_ARG;
  qor_exec_free(block);
  return SVC_OK;
}

u32 ModMapCreate(u64 code, u64 rodata, u64 data, qor_modmap **out) {
  if (!out) return SVC_INVALID_ARG;
  qor_modmap *map = qor_modmap_create(code, rodata, data);
  if (!map) return SVC_NO_MEMORY;
  *out = map;
  return SVC_OK;
}

u32 ModMapBase(qor_modmap *map, void **base) {
  if (!map || !base) return SVC_INVALID_ARG;
  *base = qor_modmap_base(map);
  return SVC_OK;
}

u32 ModMapProtect(qor_modmap *map) {
  if (!map) return SVC_INVALID_ARG;
  return qor_modmap_protect(map) != 0 ? SVC_FAILED : SVC_OK;
}

u32 ModMapDestroy(qor_modmap *map) {
  if (!map) return SVC_INVALID_ARG;
  qor_modmap_destroy(map);
  return SVC_OK;
}

u32 MemAlloc(u64 size, void **out) {
  if (!out) return SVC_INVALID_ARG;
  void *block = malloc(size);
  if (!block) return SVC_NO_MEMORY;
  *out = block;
  return SVC_OK;
}

u32 MemFree(void *block) {
  free(block);
  return SVC_OK;
}

u32 MemRealloc(void *block, u64 size, void **out) {
  // Without an output the new block would be lost and the old one freed.
  if (!out) return SVC_INVALID_ARG;
  void *grown = realloc(block, size);
  if (!grown) return SVC_NO_MEMORY;
  *out = grown;
  return SVC_OK;
}

}  // namespace engine_service
