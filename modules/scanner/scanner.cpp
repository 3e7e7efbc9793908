// The kind-2 companion: handles are records of their own, so that several
// loader images sharing this library keep apart; a close checks that the
// handle is one of ours.
#include "modules/scanner/scanner.h"

#include <mutex>
#include <set>

namespace {

constexpr char16_t kVersion[] = u"" TROV_VERSION;

struct Handle {
  uint32_t flags;
};

std::mutex handles_lock;
std::set<Handle *> &handles() {
  static std::set<Handle *> live;
  return live;
}

bool is_handle(void *handle) {
  std::lock_guard<std::mutex> hold(handles_lock);
  return handles().count(static_cast<Handle *>(handle)) != 0;
}

uint32_t close_handle(void *handle) {
  std::lock_guard<std::mutex> hold(handles_lock);
  auto *h = static_cast<Handle *>(handle);
  if (!handles().erase(h)) return 7010;
  delete h;
  return 0;
}

}  // namespace

const uint16_t *scanner_version() { return reinterpret_cast<const uint16_t *>(kVersion); }

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t flags, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  if (kind != SCANNER_KIND) return 7000;
  if (!module_dir || !callback || !handle_out) return 7010;
  auto *handle = new (std::nothrow) Handle{flags};
  if (!handle) return 7002;
  std::lock_guard<std::mutex> hold(handles_lock);
  handles().insert(handle);
  *handle_out = handle;
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case SCANNER_OP_CLOSE:
      return close_handle(__builtin_va_arg(args, void *));
    case SCANNER_OP_VERSION: {
      void *handle = __builtin_va_arg(args, void *);
      auto version = __builtin_va_arg(args, const uint16_t **);
      auto build = __builtin_va_arg(args, uint32_t *);
      if (!is_handle(handle) || !version) return 7010;
      *version = scanner_version();
      if (build) *build = SCANNER_BUILD;
      return 0;
    }
    case SCANNER_OP_INFO: {
      uint32_t kind = __builtin_va_arg(args, uint32_t);
      auto version = __builtin_va_arg(args, const uint16_t **);
      (void)__builtin_va_arg(args, uint64_t);
      auto build = __builtin_va_arg(args, uint32_t *);
      auto date = __builtin_va_arg(args, uint32_t *);
      (void)kind;  // every row the engine fills shows its version
      if (!version) return 7010;
      *version = scanner_version();
      if (build) *build = SCANNER_BUILD;
      if (date) *date = 0;
      return 0;
    }
    default:
      return 7000;
  }
}
