// For tests of code that handles passwords and keys: counts the memory
// blocks freed while a text is watched that still hold that text, that is
// copies nobody wiped. Only AddressSanitizer builds can watch (its
// allocator reads each block to the hook before it is freed); elsewhere
// FREED_COPIES_WATCHABLE is not defined.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FREED_COPIES_WATCHABLE 1
#endif
#endif

#ifdef FREED_COPIES_WATCHABLE
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <string.h>

#include <atomic>
#include <string>

namespace freed_copies {

inline std::atomic<const std::string *> watched{nullptr};
inline std::atomic<int> found{0};

inline void on_free(const volatile void *block) {
  const std::string *text = watched.load();
  if (!text || !block) return;
  if (memmem(const_cast<const void *>(block), __sanitizer_get_allocated_size(block), text->data(),
             text->size())) {
    ++found;
    __sanitizer_print_stack_trace();  // where the copy was freed
  }
}

// The allocator takes hooks in pairs only.
inline void on_allocation(const volatile void *, size_t) {}

// Watches text for its lifetime; one at a time.
class Watch {
 public:
  explicit Watch(const std::string &text) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free) > 0;
    installed_ = installed;
    found = 0;
    watched = &text;
  }
  ~Watch() { watched = nullptr; }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;

  // False when the allocator refused the hook: nothing is seen then.
  bool Installed() const { return installed_; }
  // Blocks freed so far that still held the text.
  int Copies() const { return found.load(); }

 private:
  bool installed_;
};

}  // namespace freed_copies
#endif
