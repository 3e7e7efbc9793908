// Byte buffer class with replaceable allocation hooks, used to build binary
// records (event records, tagged lists, HTTP data) in one block.
#pragma once

#include "platform/types.h"

class CBuffer {
 public:
  CBuffer() = default;
  CBuffer(const CBuffer &) = delete;
  CBuffer &operator=(const CBuffer &) = delete;
  virtual ~CBuffer();

  // The only allocation path of growth, compaction and scratch conversions.
  virtual void *Realloc(void *ptr, size_t size);
  virtual void *Alloc(size_t size);
  virtual void Free(void *ptr);

  char *Data() const { return read_; }
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }

  // Adopts a malloc'ed block holding n bytes as the storage.
  void Attach(char *data, size_t n);
  void Clear() { length_ = 0; }
  // Where n more bytes may be written (data moved to the start first); NULL
  // when the storage cannot grow.
  char *Reserve(size_t n);
  // Accounts for n bytes written at the reserved place -> 1, 0 if they
  // would not fit.
  int Commit(size_t n);
  int EnsureCapacity(size_t total);

  // Appends return the offset of the new bytes, -1 on failure.
  long Append(const void *src, size_t n);
  // Continues the NUL-terminated string that ends the data.
  long AppendString(const char *s);
  // s converted to UTF-16LE with its 2-byte terminator; NULL s fails.
  long AppendUtf16String(const char *s);
  // The same with failure reported as 0, the "no string" offset of records.
  long AppendUtf16OrZero(const char *s);
  // The UTF-16 string w with its terminator.
  long AppendUtf16Z(const u16 *w);

  // Tagged entry {u32 tag, u32 length, payload} -> 1, 0 on failure.
  int AppendTagged(u32 tag, const void *src, size_t n);
  int AppendTaggedInt(u32 tag, i32 v);
  // Payload: w with its terminator.
  int AddTaggedWide(u32 tag, const u16 *w);

  // Removes count bytes at pos -> 1, 0 when they pass the end.
  int Remove(size_t pos, size_t count);
  // Writes n bytes at pos, growing and zero-filling any gap -> 1/0.
  int WriteAt(const void *src, size_t n, size_t pos);
  // Data to the start, storage shrunk to the data -> 1/0.
  int Compact();
  // Hands the compacted storage to the caller (free() it); leaves no storage.
  char *Detach(size_t *len);
  void TakeOver(CBuffer &other);

 private:
  // Reserve(n), re-pointing *src when it lies inside the data.
  char *ReserveFor(size_t n, const void **src);

  char *start_ = nullptr;
  char *read_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
};
