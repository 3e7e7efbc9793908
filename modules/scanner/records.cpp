// The value store of settings handles and objects.
#include "modules/scanner/records.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace {

// Bounds of what a caller may hand over in one value.
constexpr uint64_t kMaxValueBytes = 1 << 20;
// The terminator counts towards this bound: the longest text accepted has 65535 units, and the
// search for its end reads no further than 65536.
constexpr size_t kMaxTextUnits = 1 << 16;

template <typename Unit>
bool text_bytes(const Unit *text, uint64_t *bytes) {
  size_t n = 0;
  while (n < kMaxTextUnits && text[n] != 0) n++;
  if (n == kMaxTextUnits) return false;
  *bytes = (n + 1) * sizeof(Unit);
  return true;
}

// Texts from tagged records may come without their terminator.
void terminate(ValueKind kind, Value *value) {
  if (kind == ValueKind::kNarrow && (value->empty() || value->back() != 0)) value->push_back(0);
  if (kind == ValueKind::kWide) {
    // Padding to whole units comes first, so that the last two bytes are one unit. The three bytes
    // 41 00 42 become 41 00 42 00, whose last unit is not zero, and then gain two more zeros.
    if (value->size() % 2) value->push_back(0);
    const size_t n = value->size();
    if (n < 2 || (*value)[n - 1] != 0 || (*value)[n - 2] != 0) value->insert(value->end(), 2, 0);
  }
}

// Settings handles are shared between scans and their values are read and
// written under the handle's lock; an object belongs to the one scan that
// opened it, whose thread alone touches it.
std::unique_lock<std::mutex> hold_values(Record *record) {
  // A lock without a mutex: callers hold the result the same way for both kinds of record.
  if (record->tag != kSettingsTag) return std::unique_lock<std::mutex>();
  return std::unique_lock<std::mutex>(record->lock);
}

}  // namespace

ValueKind value_kind(uint32_t id) {
  // For example 0x450000 >> 16 is 0x45, whose low four bits are 5: an integer. Bits above 19 play
  // no part in the kind.
  switch ((id >> 16) & 0xF) {
    case 0x3:
    case 0x5:
      return ValueKind::kInteger;
    case 0x2:
      return ValueKind::kData;
    case 0xD:
      return ValueKind::kNarrow;
    case 0xE:
      return ValueKind::kWide;
    default:
      return ValueKind::kPointer;
  }
}

std::vector<std::pair<uint32_t, Value>>::iterator ValueTable::Place(uint32_t id) {
  // Past 48 entries the later ones are not in the index, so an empty slot there would no longer
  // prove that an id is absent. At exactly 48 the index is still complete.
  if (entries_.size() > kIndexedEntries) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [id](const std::pair<uint32_t, Value> &entry) { return entry.first == id; });
  }
  for (size_t slot = Home(id);; slot = (slot + 1) % kIndexSlots) {
    const uint8_t position = index_[slot];
    // Entries are never removed, so no gap can open between an id's home slot and the slot it
    // took; the first empty slot ends the search.
    if (position == 0) return entries_.end();
    if (entries_[position - 1].first == id) return entries_.begin() + (position - 1);
  }
}

// The pointer leads into entries_ and holds only until a first-time Set makes the vector grow.
Value *ValueTable::Find(uint32_t id) {
  auto at = Place(id);
  return at != entries_.end() ? &at->second : nullptr;
}

Value &ValueTable::Set(uint32_t id, const char *from, size_t n) {
  // One block for an object's usual values (about twenty) instead of
  // growing through five sizes on the way there; small enough for the
  // allocator's per-thread cache.
  constexpr size_t kUsualEntries = 24;
  if (entries_.capacity() == 0) entries_.reserve(kUsualEntries);
  auto at = Place(id);
  if (at != entries_.end()) return at->second.assign(from, n);
  // The 48th entry is added at size 47 and still gets a slot; the 49th does not, and from then on
  // Place scans. The two comparisons have to change together. Place has just shown that the id is
  // absent, so it cannot get a second slot.
  if (entries_.size() < kIndexedEntries) {
    size_t slot = Home(id);
    while (index_[slot] != 0) slot = (slot + 1) % kIndexSlots;
    index_[slot] = static_cast<uint8_t>(entries_.size() + 1);
  }
  // Built in place: most values are set once, and a new string's
  // construction skips the general replace that an assignment goes through.
  return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                               std::forward_as_tuple(from, n))
      .second;
}

Record *as_record(void *pointer) {
  auto *record = static_cast<Record *>(pointer);
  // The tag is read through the pointer, so anything but null must point to readable memory.
  if (!record || (record->tag != kSettingsTag && record->tag != kObjectTag)) return nullptr;
  return record;
}

Settings *as_settings(void *pointer) {
  Record *record = as_record(pointer);
  return record && record->tag == kSettingsTag ? static_cast<Settings *>(record) : nullptr;
}

Object *as_object(void *pointer) {
  Record *record = as_record(pointer);
  return record && record->tag == kObjectTag ? static_cast<Object *>(record) : nullptr;
}

uint32_t record_set(Record *record, uint32_t id, const void *value, uint64_t bytes) {
  const unsigned char *from = static_cast<const unsigned char *>(value);
  switch (value_kind(id)) {
    case ValueKind::kInteger:
      if (!value) return 7010;
      // The caller's length is ignored for integers, so the stored value has exactly the four
      // bytes that record_get_int copies out.
      bytes = sizeof(int32_t);
      break;
    case ValueKind::kData:
      if ((!value && bytes) || bytes > kMaxValueBytes) return 7010;
      break;
    case ValueKind::kNarrow:
      if (!value || !text_bytes(static_cast<const char *>(value), &bytes)) return 7010;
      break;
    case ValueKind::kWide:
      if (!value || !text_bytes(static_cast<const char16_t *>(value), &bytes)) return 7010;
      break;
    case ValueKind::kPointer:
      // Stores the pointer itself, not what it points to. record_get_data then returns the address
      // of the stored copy, which is why scanner_scan reads its stream through a second pointer.
      from = reinterpret_cast<const unsigned char *>(&value);
      bytes = sizeof value;
      break;
  }
  // Taken only after the checks, so measuring a long text does not hold up other users of a shared
  // handle.
  const std::unique_lock<std::mutex> hold = hold_values(record);
  record->values.Set(id, reinterpret_cast<const char *>(from), bytes);
  return 0;
}

// The id must be of an integer kind: for a pointer kind the address of this parameter would be
// stored.
void record_set_int(Record *record, uint32_t id, int32_t value) {
  record_set(record, id, &value, sizeof value);
}

uint32_t record_get_int(Record *record, uint32_t id, int32_t *out) {
  if (!out || value_kind(id) != ValueKind::kInteger) return 7010;
  const std::unique_lock<std::mutex> hold = hold_values(record);
  if (const Value *value = record->values.Find(id)) memcpy(out, value->data(), sizeof *out);
  return 0;
}

uint32_t record_get_data(Record *record, uint32_t id, void **data, uint32_t *bytes) {
  if (!data) return 7010;
  const std::unique_lock<std::mutex> hold = hold_values(record);
  Value *value = record->values.Find(id);
  if (!value) return 7000;
  size_t length = value->size();
  const ValueKind kind = value_kind(id);
  // Cannot fall below zero: record_set measures texts with their terminator, and record_set_tagged
  // adds one where it is missing, even to an empty text.
  if (kind == ValueKind::kNarrow) length -= 1;
  if (kind == ValueKind::kWide) length -= 2;
  *data = value->data();
  if (bytes) *bytes = static_cast<uint32_t>(length);
  return 0;
}

uint32_t record_set_tagged(Record *record, const void *data, uint64_t bytes) {
  if (!data && bytes) return 7010;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // Fewer than 8 bytes left over cannot hold a header and are ignored.
  while (bytes >= 8) {
    uint32_t header[2];
    memcpy(header, p, sizeof header);
    // With 20 bytes left a length of 12 just fits and 13 is refused. Records stored before the
    // refused one stay stored.
    if (header[1] > bytes - 8) return 7010;
    const unsigned char *payload = p + 8;
    const ValueKind kind = value_kind(header[0]);
    // Integers arrive as their bytes, texts with their terminator.
    const bool fits = kind == ValueKind::kInteger ? header[1] == sizeof(int32_t)
                      : kind == ValueKind::kPointer ? header[1] <= sizeof(uint64_t)
                                                    : true;
    // A value of the wrong size for its kind is skipped without an error, and the walk goes on
    // behind it.
    if (fits) {
      // Held until the terminator is in place, so no reader of a shared handle sees a text without
      // one.
      const std::unique_lock<std::mutex> hold = hold_values(record);
      terminate(kind, &record->values.Set(header[0], reinterpret_cast<const char *>(payload),
                                          header[1]));
    }
    p += 8 + header[1];
    bytes -= 8 + uint64_t{header[1]};
  }
  return 0;
}
