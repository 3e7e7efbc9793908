// The daemon's policy for the C library's heap: how much freed memory it
// keeps instead of handing it back to the system at once, when a thread
// hands it back after a large piece of work, and where small zeroed blocks
// come from.
#pragma once

#include <cstdlib>
#include <cstring>

// Freeing a large structure of many small blocks (a parsed property list,
// a settings document) would otherwise return the top of the heap page by
// page as it goes, and the next one of its kind would fault every page back
// in. Keeps up to 4 MiB free at the top of each thread's arena, returning
// the rest in one step, and serves blocks under 4 MiB from the heap. Each
// arena keeps its own top, which a trim of the heap leaves alone: more
// kept per arena would stay with every worker. Call once, early, before
// threads start.
void heap_policy_apply();

// Hands every whole free page of the heap back to the system once: what a
// start freed (the copies its settings were read and checked through, as
// large as the settings tree) is not kept as the policy keeps what a
// running process frees. Call when a start is done.
void heap_policy_start_done();

// Call on a worker thread after each request it ran. A request whose work
// made this thread fault in more than 16 MiB of new pages since its last
// call (a copy of the settings tree, its answer) has, once it
// freed them, left that much in the thread's own arena, which the policy
// above keeps: every whole free page of the heap goes back then, so a
// large request costs each worker nothing once it is over. Others cost one
// look at the thread's page-fault count.
void heap_policy_work_done();

// A zeroed block of size bytes, released with free(), or none. This C
// library's calloc skips the heap's per-thread cache and takes the shared
// path; the small records made for every scanned object come from here.
inline void *heap_zeroed(size_t size) {
  void *block = malloc(size);
  if (!block) return nullptr;
  // Compilers fold malloc and a zeroing memset back into calloc; the empty
  // statement, which may read the block, keeps the two apart.
  __asm__ volatile("" : : "r"(block) : "memory");
  memset(block, 0, size);
  return block;
}
