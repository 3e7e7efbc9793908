// Binary search over a sorted array, testing the last element first so
// that appending in order costs one comparison.
#include "daemon/protect/mail/antispam/sorted_array.h"

void *sorted_array_find(const void *key, void *base, size_t count, size_t size,
                        int (*compare)(const void *, const void *), void **insertion) {
  char *elements = static_cast<char *>(base);
  auto at = [elements, size](size_t i) { return elements + i * size; };
  if (count == 0) {
    *insertion = base;
    return nullptr;
  }
  if (compare(key, at(count - 1)) > 0) {
    *insertion = at(count);
    return nullptr;
  }
  size_t low = 0, high = count - 1;  // the range still open, both ends in
  for (;;) {
    size_t n = high - low + 1;
    if (n == 1) {
      int c = compare(key, at(low));
      if (c == 0) return at(low);
      *insertion = at(c < 0 ? low : low + 1);
      return nullptr;
    }
    size_t middle = low + n / 2 - (n % 2 == 0 ? 1 : 0);
    int c = compare(key, at(middle));
    if (c == 0) return at(middle);
    if (c > 0) {
      low = middle + 1;
    } else {
      if (middle == low) {
        *insertion = at(low);
        return nullptr;
      }
      high = middle - 1;
    }
  }
}
