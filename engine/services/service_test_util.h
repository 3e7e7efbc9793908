// Test helpers: calls into api_callback the way an engine module makes
// them (Microsoft x64 convention, variadic), in the plain form and in the
// packed form, and UTF-16 text for module names.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/services/api_callback.h"
#include "platform/types.h"

namespace service_test {

template <typename T>
u64 slot(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return static_cast<u64>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<u64>(static_cast<i64>(value));
  }
}

// Held in a variable so the call goes through the module-side pointer type.
inline EngineApiCallback module_entry() {
  static volatile EngineApiCallback entry = api_callback;
  return entry;
}

template <typename... A>
u32 call(u32 id, A... args) {
  return module_entry()(id, slot(args)...);
}

template <typename... A>
u32 call_packed(u32 id, A... args) {
  u64 block[] = {slot(args)..., 0};
  return module_entry()(id | kApiPackedArguments, block);
}

// The two forms, for tests that must behave alike in both.
enum class Form { kPlain, kPacked };

template <typename... A>
u32 call_in(Form form, u32 id, A... args) {
  return form == Form::kPlain ? call(id, args...) : call_packed(id, args...);
}

inline std::u16string utf16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
inline const u16 *text(const std::u16string &s) { return reinterpret_cast<const u16 *>(s.c_str()); }
inline std::string narrow(const u16 *s) {
  std::string out;
  while (*s) out += static_cast<char>(*s++);
  return out;
}

}  // namespace service_test
