// Open-addressing key index of the scan-cache store (see key_index.h).
// Removal shifts the following entries of the probe chain back, so the
// table never fills with tombstones however the store churns.
#include "scache/key_index.h"

#include <sys/random.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace ScanCache {

namespace {

inline u64 load64(const u8 *p) {
  u64 v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline u32 load32(const u8 *p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Both halves of the 128-bit product folded together.
inline u64 mix(u64 a, u64 b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<u64>(product) ^ static_cast<u64>(product >> 64);
}

void random_seed(u64 *seed, size_t count) {
  const size_t bytes = count * sizeof *seed;
  if (getrandom(seed, bytes, GRND_NONBLOCK) == static_cast<ssize_t>(bytes)) return;
  // Without the kernel's generator the table still works, only with a
  // seed an observer could guess.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  u64 state = static_cast<u64>(now.tv_nsec) ^ reinterpret_cast<uintptr_t>(seed);
  for (size_t i = 0; i < count; ++i) seed[i] = state = mix(state + 0x9E3779B97F4A7C15ull, ~state);
}

}  // namespace

KeyIndex::~KeyIndex() { free(table_); }

bool KeyIndex::Reset(const CacheItem *items, u32 capacity) {
  u64 size = 2;
  while (size < 2 * static_cast<u64>(capacity) && size < (u64{1} << 32)) size <<= 1;
  auto *table = static_cast<Entry *>(calloc(size, sizeof(Entry)));
  if (!table) return false;
  free(table_);
  table_ = table;
  mask_ = static_cast<u32>(size - 1);
  items_ = items;
  random_seed(seed_, 3);
  seed_[2] |= 1;
  return true;
}

u64 KeyIndex::Hash(const u8 *key) const {
  const u64 h = mix(load64(key) ^ seed_[0], load64(key + 8) ^ seed_[1]);
  return mix(h ^ load32(key + 16), seed_[2]);
}

u32 KeyIndex::Find(const u8 *key) const {
  if (!table_) return kNone;
  const u32 tag = static_cast<u32>(Hash(key));
  for (u32 i = tag & mask_;; i = (i + 1) & mask_) {
    const Entry &e = table_[i];
    if (e.slot_plus_one == 0) return kNone;
    if (e.tag == tag && memcmp(items_[e.slot_plus_one - 1].key, key, kKeySize) == 0)
      return e.slot_plus_one - 1;
  }
}

void KeyIndex::Prefetch(const u8 *const keys[], size_t count) const {
  if (!table_) return;
  constexpr size_t kChunk = 64;
  u32 tags[kChunk];
  for (size_t first = 0; first < count; first += kChunk) {
    const size_t n = count - first < kChunk ? count - first : kChunk;
    for (size_t i = 0; i < n; ++i) {
      tags[i] = static_cast<u32>(Hash(keys[first + i]));
      __builtin_prefetch(&table_[tags[i] & mask_]);
    }
    for (size_t i = 0; i < n; ++i) {
      const Entry &e = table_[tags[i] & mask_];
      if (e.slot_plus_one != 0 && e.tag == tags[i]) __builtin_prefetch(&items_[e.slot_plus_one - 1]);
    }
  }
}

void KeyIndex::Insert(u32 slot) {
  const u32 tag = static_cast<u32>(Hash(items_[slot].key));
  u32 i = tag & mask_;
  while (table_[i].slot_plus_one != 0) i = (i + 1) & mask_;
  table_[i] = {tag, slot + 1};
}

void KeyIndex::Erase(u32 slot) {
  u32 i = static_cast<u32>(Hash(items_[slot].key)) & mask_;
  while (table_[i].slot_plus_one != slot + 1) i = (i + 1) & mask_;
  // Entries after the hole move back unless their home lies cyclically in
  // (hole, position]: there the hole does not break their chain.
  for (u32 j = (i + 1) & mask_; table_[j].slot_plus_one != 0; j = (j + 1) & mask_) {
    const u32 home = table_[j].tag & mask_;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    table_[i] = table_[j];
    i = j;
  }
  table_[i] = {0, 0};
}

void KeyIndex::Clear() {
  if (table_) memset(table_, 0, (static_cast<u64>(mask_) + 1) * sizeof(Entry));
}

}  // namespace ScanCache
