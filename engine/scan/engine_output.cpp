// Bounded readers of the engine's query buffers and modification lists.
#include "engine/scan/engine_output.h"

#include <cstring>

#include "platform/lasterr.h"

namespace {

// Turns raw engine blocks into vectors of records or modifications. Both readers clear the output,
// check the count against the block size, fill a local vector and swap it in at the end, so a
// refusal halfway leaves the output empty. Query texts are copied, while modification data stays
// in the caller's block, which must outlive the entries.
constexpr size_t kHeaderWords = 4;
constexpr size_t kRecordBytes = 5 * sizeof(u32);
constexpr size_t kEntryBytes = 3 * sizeof(u32);

// Copies the word out because offsets taken from the block need not be aligned for a u32.
u32 word_at(const u8 *p, size_t at) {
  u32 w;
  memcpy(&w, p + at, sizeof w);
  return w;
}

// The UTF-16 text at [at, size), which must end inside it.
bool text_at(const u8 *p, size_t size, u64 at, std::u16string *out) {
  if (at >= size) return false;
  // A unit is read only when both its bytes lie inside. With size 10 and at 7, the unit at 7 is
  // read but not one at 9, so a text with no zero by then is refused.
  for (u64 i = at; i + 1 < size; i += 2) {
    char16_t unit;
    memcpy(&unit, p + i, sizeof unit);
    if (unit == 0) return true;
    out->push_back(unit);
  }
  return false;
}

bool refuse() {
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
  return false;
}

}  // namespace

u32 query_buffer_needed(const void *buf, size_t size) {
  if (!buf || size < sizeof(u32)) return 0;
  const u32 needed = word_at(static_cast<const u8 *>(buf), 0);
  return needed <= kQueryBufferMax ? needed : 0;
}

bool query_buffer_read(const void *buf, size_t size, std::vector<QueryRecord> *out) {
  out->clear();
  const u8 *p = static_cast<const u8 *>(buf);
  if (!p || size < kHeaderWords * sizeof(u32)) return refuse();
  const u64 count = word_at(p, 3 * sizeof(u32));
  // Dividing the space left avoids an overflowing product and bounds the allocation below: 24
  // bytes leave room for (24 - 16) / 4 = 2 offsets.
  if (count > (size - kHeaderWords * sizeof(u32)) / sizeof(u32)) return refuse();
  std::vector<QueryRecord> records(count);
  for (u64 i = 0; i < count; i++) {
    const u64 record = word_at(p, (kHeaderWords + i) * sizeof(u32));
    // The first test keeps size - record from wrapping below zero in the second.
    if (record > size || size - record < kRecordBytes) return refuse();
    records[i].code = word_at(p, record);
    for (size_t t = 0; t < 4; t++) {
      // Text offsets count from their record, not from the block; the 64-bit sum cannot wrap back
      // into it.
      const u64 at = record + word_at(p, record + (t + 1) * sizeof(u32));
      if (!text_at(p, size, at, &records[i].texts[t])) return refuse();
    }
  }
  out->swap(records);
  return true;
}

bool modification_list_read(const void *block, size_t size, u64 object_size,
                            std::vector<Modification> *out) {
  out->clear();
  const u8 *p = static_cast<const u8 *>(block);
  if (!p || size < sizeof(u32)) return refuse();
  const u64 count = word_at(p, 0);
  if (count > (size - sizeof(u32)) / kEntryBytes) return refuse();
  std::vector<Modification> entries(count);
  u64 last = 0;
  for (u64 i = 0; i < count; i++) {
    const size_t at = sizeof(u32) + i * kEntryBytes;
    Modification &m = entries[i];
    m.position = word_at(p, at);
    const u64 offset = word_at(p, at + 4);
    m.length = word_at(p, at + 8);
    // Equal positions pass, and so does one equal to object_size, which inserts at the very end.
    if (m.position < last || m.position > object_size) return refuse();
    if (offset > size || size - offset < m.length) return refuse();
    m.data = p + offset;
    last = m.position;
  }
  out->swap(entries);
  return true;
}
