// Reads a service's typed arguments from 8-byte argument slots: a 32-bit
// parameter takes the low half of its slot, pointers and 64-bit values the
// whole slot. SlotCall<fn>::call reads exactly fn's parameters, in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/types.h"

template <typename T>
T slot_value(const u64 *slots, size_t index) {
  u64 raw;
  memcpy(&raw, slots + index, sizeof raw);  // a packed block may be unaligned
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(raw));
  } else {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "service arguments are 32- or 64-bit integers or pointers");
    if constexpr (sizeof(T) == 4) {
      return static_cast<T>(static_cast<u32>(raw));
    } else {
      return static_cast<T>(raw);
    }
  }
}

template <auto Fn>
struct SlotCall;

template <typename... Args, u32 (*Fn)(Args...)>
struct SlotCall<Fn> {
  static u32 call(const u64 *slots) { return read(slots, std::index_sequence_for<Args...>{}); }

 private:
  template <size_t... I>
  static u32 read([[maybe_unused]] const u64 *slots, std::index_sequence<I...>) {
    return Fn(slot_value<Args>(slots, I)...);
  }
};
