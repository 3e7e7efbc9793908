// A growable array kept in the order of a comparison function, with the
// binary search it uses to find elements and insertion points.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/carray.h"

// Searches count elements of size bytes from base for key. Returns the
// equal element or null; *insertion receives where key would be inserted.
// compare(key, element) is negative when key sorts before the element.
void *sorted_array_find(const void *key, void *base, size_t count, size_t size,
                        int (*compare)(const void *, const void *), void **insertion);

template <class T, class ARG_T = const T &>
class CSortedArray : public CArrayNoThrow<T, ARG_T> {
 public:
  // Called with pointers to two elements (const T *).
  using Compare = int (*)(const void *, const void *);

  explicit CSortedArray(Compare compare) : compare_(compare) {}

  void SetCompare(Compare compare) { compare_ = compare; }

  virtual void Sort() {
    if (this->GetSize() > 1)
      qsort(this->GetData(), static_cast<size_t>(this->GetSize()), sizeof(T), compare_);
  }

  // The element's index when found, else the index where key would go.
  virtual int Find(const T *key, bool *found) {
    void *insertion = nullptr;
    T *base = this->GetData();
    void *hit = sorted_array_find(key, base, static_cast<size_t>(this->GetSize()), sizeof(T),
                                  compare_, &insertion);
    if (found) *found = hit != nullptr;
    if (!base) return 0;
    return static_cast<int>((hit ? static_cast<T *>(hit) : static_cast<T *>(insertion)) - base);
  }

  // Inserts element in order -> 1; 1 without inserting when unique and an
  // equal element exists; 0 when the array cannot grow. *index receives the
  // position.
  virtual int InsertSorted(const T *element, int *index, bool unique) {
    bool found = false;
    int at = Find(element, &found);
    if (index) *index = at;
    if (unique && found) return 1;
    return InsertAt(at, *element);
  }

  // Inserts at a position the caller found -> 1, 0 without memory.
  int InsertAt(int at, const T &element) {
    long size = this->GetSize();
    if (!this->SetSize(size + 1)) return 0;
    T *data = this->GetData();
    memmove(static_cast<void *>(data + at + 1), data + at, (size - at) * sizeof(T));
    data[at] = element;
    return 1;
  }

  void RemoveAt(int at, int count = 1) {
    long size = this->GetSize();
    T *data = this->GetData();
    memmove(static_cast<void *>(data + at), data + at + count, (size - at - count) * sizeof(T));
    this->SetSize(size - count);
  }

 private:
  Compare compare_;
};
