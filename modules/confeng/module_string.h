// The string object that crosses the module boundary in both directions: the
// host lays it out empty, the module fills it, and blocks that outgrow the
// inline area come from the allocator table the host put in the object. The
// configuration engine uses bytes (15 inline), the translation module UTF-16
// code units (7 inline).
#pragma once

#include <stdint.h>
#include <string.h>

#include "modules/loader/companion.h"

// Three words: unused, allocate(size) and free(block), both in the module
// convention; allocate gives NULL when memory is short.
struct ModuleAllocator {
  void *unused;
  void *(MODULE_ABI *allocate)(uint64_t size);
  void(MODULE_ABI *release)(void *block);
};
static_assert(sizeof(ModuleAllocator) == 24, "the allocator table is three words");

template <typename Unit>
struct ModuleString {
  static constexpr uint64_t kInline = 16 / sizeof(Unit) - 1;

  union {
    Unit inline_units[16 / sizeof(Unit)];
    Unit *heap;
  } area;
  uint64_t length;
  uint64_t capacity;
  const ModuleAllocator *allocator;

  // An empty inline string using allocator.
  void Init(const ModuleAllocator *with) {
    memset(&area, 0, sizeof area);
    length = 0;
    capacity = kInline;
    allocator = with;
  }

  bool OnHeap() const { return capacity > kInline; }
  const Unit *Data() const { return OnHeap() ? area.heap : area.inline_units; }

  // Replaces the text by units[0, count), growing through the allocator ->
  // false (text unchanged) when the block cannot be had.
  bool Assign(const Unit *units, uint64_t count) {
    if (count > capacity) {
      if (!allocator || !allocator->allocate || !allocator->release) return false;
      auto *block = static_cast<Unit *>(allocator->allocate((count + 1) * sizeof(Unit)));
      if (!block) return false;
      if (OnHeap()) {
        Wipe();
        allocator->release(area.heap);
      }
      area.heap = block;
      capacity = count;
    }
    Unit *to = OnHeap() ? area.heap : area.inline_units;
    memcpy(to, units, count * sizeof(Unit));
    to[count] = 0;
    length = count;
    return true;
  }

  // Gives a heap block back to the allocator and leaves the string empty.
  // The text is overwritten first: it may be a reply with secret settings.
  void Release() {
    Wipe();
    if (OnHeap() && allocator && allocator->release) allocator->release(area.heap);
    Init(allocator);
  }

  void Wipe() {
    explicit_bzero(OnHeap() ? area.heap : area.inline_units, (capacity + 1) * sizeof(Unit));
  }
};
static_assert(sizeof(ModuleString<char>) == 40, "a module string is 40 bytes");
static_assert(sizeof(ModuleString<uint16_t>) == 40, "a module string is 40 bytes");
