// A growable vector of string pointers for assembling the argument vectors
// of the programs the console runs. The strings are not owned.
#pragma once

#include <cstddef>

struct argv_builder {
  size_t capacity;
  size_t count;
  char **items;
};

// Capacity 64, empty.
argv_builder *argv_builder_new();
// Appends s; on a terminated vector s takes the terminator's place.
void argv_builder_push(argv_builder *builder, const char *s);
// Appends one NULL unless the last element is NULL already; the array.
char **argv_builder_terminate(argv_builder *builder);
// Frees the array and the builder, not the strings; NULL is ignored.
void argv_builder_free(argv_builder *builder);
