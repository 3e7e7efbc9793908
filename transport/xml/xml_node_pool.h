// Block pool of fixed-size records: chunks that double in size, each block
// preceded by a list link, kept on a free and a used list. Memory goes back
// to the system only when the pool is destroyed.
#pragma once

#include "platform/types.h"

struct MemoryStoreLink {
  MemoryStoreLink *next;
  MemoryStoreLink *prev;
};
static_assert(sizeof(MemoryStoreLink) == 16, "a block's link is 16 bytes");

class CMemoryStoreManager {
 public:
  CMemoryStoreManager(u64 block_size, u64 initial_count);
  // Bracket every list change so that a derived pool can lock; no-ops here.
  virtual void Lock() {}
  virtual void Unlock() {}
  virtual ~CMemoryStoreManager();

  CMemoryStoreManager(const CMemoryStoreManager &) = delete;
  CMemoryStoreManager &operator=(const CMemoryStoreManager &) = delete;

  // A block of block_size bytes, not cleared; none when a chunk cannot be had.
  void *AllocBlock();
  void FreeBlock(void *block);

  // Blocks in the newest chunk (0 before the first).
  u64 LastChunkCount() const { return last_count_; }

 private:
  bool AddChunk();

  MemoryStoreLink free_;
  MemoryStoreLink used_;
  MemoryStoreLink chunks_;
  u64 initial_count_;
  u64 last_count_ = 0;
  u64 block_size_;
};

// Binds the block type.
template <class T, class Manager>
class CMemoryStoreTemplate : public Manager {
 public:
  explicit CMemoryStoreTemplate(u64 initial_count) : Manager(sizeof(T), initial_count) {}
  ~CMemoryStoreTemplate() override = default;

  T *Alloc() { return static_cast<T *>(this->AllocBlock()); }
  void Free(T *block) { this->FreeBlock(block); }
};
