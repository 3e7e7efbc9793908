// api_callback: selects the service by number and hands it the argument
// slots, either the variadic list itself or the caller's packed block. It
// keeps no state, takes no lock and allocates nothing: modules call it on
// every stream transfer and lock operation.
#include "engine/services/api_callback.h"

#include "engine/services/service_result.h"
#include "engine/services/service_table.h"

__attribute__((ms_abi)) unsigned int api_callback(unsigned int id, ...) {
  const ServiceEntry *entry = service_find(id & ~kApiPackedArguments);
  if (!entry) return SVC_NOT_SUPPORTED;

  // In this convention the variadic arguments are consecutive 8-byte slots.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, id);
  const u64 *slots = reinterpret_cast<const u64 *>(args);
  if (id & kApiPackedArguments) slots = __builtin_va_arg(args, const u64 *);
  __builtin_ms_va_end(args);
  return entry->call(slots);
}
