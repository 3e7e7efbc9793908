// The parental module's operations sent to module kind 21.
#include "engine/host/engine_parental_calls.h"

#include "engine/host/engine_operations.h"

namespace {

// Forwards each request to engine_kind_call with the parental kind and the operation to run, and
// returns its answer unchanged. The wrappers keep no state and check no arguments; they only cast
// pointers and widen lengths to 64 bits.
constexpr u32 kTemplateStyle = 2;

}  // namespace

u32 engine_parental_refresh(_t_zorvs_scanner_ *instance) {
  return engine_kind_call(instance, kEngineKindParental, engine_op_19409);
}

// No size is passed along with answer. For n = 16 and b = 64 the ids start at byte 20, the blob at
// 20 + 32 = 52, and the record takes 116 bytes.
u32 engine_parental_categories(_t_zorvs_scanner_ *instance, const char *url, void *answer) {
  return engine_kind_call(instance, kEngineKindParental, engine_op_19410,
                          const_cast<char *>(url), answer);
}

// The pointer is passed on without clearing *listed, so the caller has to set it to 0 first.
u32 engine_parental_white_listed(_t_zorvs_scanner_ *instance, const char *url, u8 *listed) {
  return engine_kind_call(instance, kEngineKindParental, engine_op_19411,
                          const_cast<char *>(url), static_cast<void *>(listed));
}

u32 engine_parental_page_from_record(_t_zorvs_scanner_ *instance, const void *record,
                                     size_t record_length, char *work, u32 *size) {
  return engine_kind_call(instance, kEngineKindParental, engine_op_19403,
                          const_cast<void *>(record), static_cast<u64>(record_length),
                          static_cast<void *>(work), static_cast<void *>(size));
}

u32 engine_parental_page_from_template(_t_zorvs_scanner_ *instance, const void *block,
                                       size_t block_length, char *page, size_t capacity,
                                       size_t *length) {
  // Unlike operation 19403, the capacity goes in by value and the length comes back through its
  // own pointer.
  return engine_kind_call(instance, kEngineKindParental, engine_op_19419, kTemplateStyle,
                          const_cast<void *>(block), static_cast<u64>(block_length),
                          static_cast<void *>(page), static_cast<u64>(capacity),
                          static_cast<void *>(length));
}
