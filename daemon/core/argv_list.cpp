// Argument vectors and detection texts.
#include "daemon/core/argv_list.h"

#include <cstdlib>

#include "platform/oom.h"

namespace {

// Builds a pointer array that can be passed to execv, and packs detection texts into one buffer.
// Whether a vector is finished is not stored anywhere: it is read off the last entry being null.
// Running out of memory goes to qor_out_of_memory, so callers get no error to check.
constexpr u32 kInitialCapacity = 64;

void grow(ArgvList *argv, u32 needed) {
  if (needed <= argv->capacity) return;
  u32 capacity = argv->capacity;
  while (capacity < needed) capacity *= 2;
  // realloc may move the array, so items returned by an earlier argv_finish must not be used after
  // another add.
  void *items = realloc(argv->items, capacity * sizeof *argv->items);
  if (!items) qor_out_of_memory();
  argv->items = static_cast<char **>(items);
  argv->capacity = capacity;
}

bool finished(const ArgvList *argv) {
  return argv->count > 0 && argv->items[argv->count - 1] == nullptr;
}

}  // namespace

ArgvList *argv_new() {
  auto *argv = static_cast<ArgvList *>(malloc(sizeof(ArgvList)));
  if (!argv) qor_out_of_memory();
  argv->items = static_cast<char **>(malloc(kInitialCapacity * sizeof *argv->items));
  if (!argv->items) qor_out_of_memory();
  argv->capacity = kInitialCapacity;
  argv->count = 0;
  return argv;
}

void argv_add(ArgvList *argv, const char *arg) {
  if (finished(argv)) {
    // Only the null is replaced, so count stays the same and the vector is unfinished again.
    argv->items[argv->count - 1] = const_cast<char *>(arg);
    return;
  }
  grow(argv, argv->count + 1);
  argv->items[argv->count++] = const_cast<char *>(arg);
}

char **argv_finish(ArgvList *argv) {
  if (finished(argv)) return argv->items;
  grow(argv, argv->count + 1);
  argv->items[argv->count++] = nullptr;
  return argv->items;
}

void argv_free(ArgvList *argv) {
  if (!argv) return;
  free(argv->items);
  free(argv);
}

buffer *detections_to_strings(const DetectionListView &detections) {
  buffer *out = BufferNew(0);
  if (!out) qor_out_of_memory();
  const int count = detections.Count();
  for (int i = 0; i < count; ++i) {
    // Cleared for each entry, so a text that Texts leaves unset is packed as empty and not as the
    // previous entry's.
    const char *texts[4] = {};
    detections.Texts(i, texts);
    for (const char *text : texts)
      if (!BufferAppendStringZ(out, text ? text : "")) qor_out_of_memory();
  }
  return out;
}
