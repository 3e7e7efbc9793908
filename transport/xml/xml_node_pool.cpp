// The block pool behind the XML store's nodes.
#include "transport/xml/xml_node_pool.h"

#include <cstdlib>

#include "platform/lasterr.h"

namespace {

// Blocks travel between circular rings whose heads sit inside the manager, so an empty ring is a
// head that points at itself and linking needs no null checks. AllocBlock moves the front link of
// the free ring to the used ring, calling AddChunk first if the free ring is empty, and FreeBlock
// moves it back. A third ring holds the chunks for the destructor.
void ring_init(MemoryStoreLink *head) { head->next = head->prev = head; }

void ring_unlink(MemoryStoreLink *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
}

void ring_push_back(MemoryStoreLink *head, MemoryStoreLink *link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}

}  // namespace

CMemoryStoreManager::CMemoryStoreManager(u64 block_size, u64 initial_count)
    : initial_count_(initial_count), block_size_(block_size) {
  ring_init(&free_);
  ring_init(&used_);
  ring_init(&chunks_);
}

CMemoryStoreManager::~CMemoryStoreManager() {
  MemoryStoreLink *chunk = chunks_.next;
  while (chunk != &chunks_) {
    // The link lies inside the memory being released, so next is read before free.
    MemoryStoreLink *next = chunk->next;
    free(chunk);
    chunk = next;
  }
}

// One allocation: the chunk's own link, then count blocks each behind a link.
bool CMemoryStoreManager::AddChunk() {
  // With initial_count 4 the chunks hold 4, 8, then 16 blocks. A failed malloc leaves last_count_
  // alone, so the next attempt asks for the same size.
  const u64 count = last_count_ ? last_count_ * 2 : initial_count_;
  const u64 stride = block_size_ + sizeof(MemoryStoreLink);
  auto *chunk = static_cast<MemoryStoreLink *>(malloc(count * stride + sizeof(MemoryStoreLink)));
  if (!chunk) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  ring_push_back(&chunks_, chunk);
  u8 *at = reinterpret_cast<u8 *>(chunk + 1);
  for (u64 i = 0; i < count; ++i, at += stride)
    ring_push_back(&free_, reinterpret_cast<MemoryStoreLink *>(at));
  last_count_ = count;
  return true;
}

void *CMemoryStoreManager::AllocBlock() {
  Lock();
  if (free_.next == &free_ && !AddChunk()) {
    Unlock();
    return nullptr;
  }
  MemoryStoreLink *link = free_.next;
  ring_unlink(link);
  ring_push_back(&used_, link);
  Unlock();
  return link + 1;
}

void CMemoryStoreManager::FreeBlock(void *block) {
  if (!block) return;
  // The link lies directly before the address AllocBlock returned, so only such an address may
  // come in.
  MemoryStoreLink *link = static_cast<MemoryStoreLink *>(block) - 1;
  Lock();
  ring_unlink(link);
  ring_push_back(&free_, link);
  Unlock();
}
