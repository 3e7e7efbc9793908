// Overwriting secrets before their memory goes back to the allocator.
#include "platform/wipe.h"

#include <cstdlib>
#include <cstring>

void wipe_string(std::string *secret) {
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
  secret->clear();
}

void free_wiped(char *text) {
  if (text) free_wiped(text, strlen(text));
}

void free_wiped(void *block, size_t size) {
  if (!block) return;
  explicit_bzero(block, size);
  free(block);
}
