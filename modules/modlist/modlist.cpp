// The kind-30 companion's entries.
#include "modules/modlist/modlist.h"

namespace {

// Answers the module-list operations without keeping any state: open checks its arguments and
// hands out the address of this one word, and the operation entry reads its arguments by code.
int handle_word;  // the handle every open gives: the companion keeps no state

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  if (kind != MODLIST_KIND) return 7000;
  if (!module_dir || !callback || !handle_out) return 7010;
  *handle_out = &handle_word;
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case MODLIST_OP_VERSION_SUPPORTED: {
      (void)__builtin_va_arg(args, uint32_t);
      // The version before it had to be read off first, because va_arg yields arguments strictly
      // in order.
      auto *answer = __builtin_va_arg(args, uint32_t *);
      if (!answer) return 7010;
      *answer = 1;
      return 0;
    }
    case MODLIST_OP_UPDATE_LIST:
      // Only the pointer is tested; the list is not read.
      return __builtin_va_arg(args, const void *) ? 0 : 7010;
    default:
      return 7000;
  }
}
