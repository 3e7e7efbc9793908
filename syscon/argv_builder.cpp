// The argument-vector builder: capacity doubles until the vector fits.
#include "syscon/argv_builder.h"

#include <cstdlib>

#include "platform/proc_utils.h"

namespace {

// Collects borrowed string pointers in a heap array that later serves as an argv. count includes
// the terminator once there is one; a push overwrites it, so argv_builder_terminate has to be
// called again before use.
constexpr size_t kInitialCapacity = 64;

void grow_to(argv_builder *builder, size_t slots) {
  if (slots <= builder->capacity) return;
  // Doubling needs a capacity above zero, which argv_builder_new provides; 65 slots turn 64 into
  // 128.
  size_t capacity = builder->capacity;
  while (capacity < slots) capacity *= 2;
  // realloc may move the array, so a pointer from an earlier argv_builder_terminate is stale once
  // the builder has grown.
  auto *items = static_cast<char **>(realloc(builder->items, capacity * sizeof(char *)));
  if (!items) exit_out_of_memory();
  builder->items = items;
  builder->capacity = capacity;
}

// A NULL pushed as a string looks the same as a terminator.
bool terminated(const argv_builder *builder) {
  return builder->count > 0 && builder->items[builder->count - 1] == nullptr;
}

}  // namespace

argv_builder *argv_builder_new() {
  auto *builder = static_cast<argv_builder *>(calloc(1, sizeof(argv_builder)));
  if (!builder) exit_out_of_memory();
  builder->items = static_cast<char **>(calloc(kInitialCapacity, sizeof(char *)));
  if (!builder->items) exit_out_of_memory();
  builder->capacity = kInitialCapacity;
  return builder;
}

void argv_builder_push(argv_builder *builder, const char *s) {
  if (terminated(builder)) {
    builder->items[builder->count - 1] = const_cast<char *>(s);
    return;
  }
  grow_to(builder, builder->count + 1);
  builder->items[builder->count++] = const_cast<char *>(s);
}

char **argv_builder_terminate(argv_builder *builder) {
  if (!terminated(builder)) {
    grow_to(builder, builder->count + 1);
    builder->items[builder->count++] = nullptr;
  }
  return builder->items;
}

void argv_builder_free(argv_builder *builder) {
  if (!builder) return;
  free(builder->items);
  free(builder);
}
