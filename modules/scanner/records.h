// Settings handles and engine objects of the companion, and the typed value
// store both carry. A value's type follows from bits 16-19 of its id: 3 and
// 5 are 32-bit integers, 2 a data block with its byte length, 0xD narrow
// text, 0xE UTF-16 text, anything else a pointer kept as it is.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/scanner/scanner.h"

enum class ValueKind { kInteger, kData, kNarrow, kWide, kPointer };
ValueKind value_kind(uint32_t id);

// Bytes of one value; texts keep their terminator. A string for its inline
// short storage: integers and pointers, most of an object's values, need no
// allocation.
using Value = std::string;

// The values of one record by id, in the order they were first set, in one
// block: an object holds a couple of dozen, set and read a few times each
// per scan, and most lookups are for ids the record does not hold (each
// first set, the results read back). A small open-addressed index of
// positions finds an id, or its absence, in a probe or two; a record with
// more ids than the index takes is scanned instead.
class ValueTable {
 public:
  // The value of id, or none.
  Value *Find(uint32_t id);
  // Sets the value of id to the n bytes at from -> the value.
  Value &Set(uint32_t id, const char *from, size_t n);
  const std::vector<std::pair<uint32_t, Value>> &Entries() const { return entries_; }

 private:
  static constexpr size_t kIndexSlots = 64;
  // Three quarters full at most, so that a probe always meets an empty slot.
  static constexpr size_t kIndexedEntries = kIndexSlots * 3 / 4;

  // Where id stands, or the end.
  std::vector<std::pair<uint32_t, Value>>::iterator Place(uint32_t id);
  static size_t Home(uint32_t id) { return (id * 0x9E3779B1u) >> 26; }

  std::vector<std::pair<uint32_t, Value>> entries_;
  // Position + 1 in entries_ of the ids first set while the record had room
  // in the index, each at or after (cyclically) its home slot; 0 is empty.
  uint8_t index_[kIndexSlots] = {};
};

enum : uint32_t {
  kSettingsTag = 0x53657474,
  kObjectTag = 0x4F626A74,
};

// Settings handles and objects both start with a tag and hold values.
// Handles are shared between scans and take their lock for each lookup or
// copy (too short for readers to gain from sharing it); objects belong to
// one scan and its thread, and take none.
struct Record {
  explicit Record(uint32_t t) : tag(t) {}
  uint32_t tag;
  std::mutex lock;
  ValueTable values;
};

struct Settings : Record {
  Settings() : Record(kSettingsTag) {}
  uint32_t template_id = 0;
  bool init_packet = false;
};

struct Object : Record {
  Object() : Record(kObjectTag) {}
  void *settings = nullptr;
  std::vector<const ScannerSignature *> found;  // in order of first match
  std::u16string name;                          // the stream's name, when it has one
  size_t reporting = 0;                         // the detection being reported (4017)
};

// The record behind a handle or object pointer, or none.
Record *as_record(void *pointer);
Settings *as_settings(void *pointer);
Object *as_object(void *pointer);

// 4006: stores the value of id (integers by address, texts and blocks by
// pointer, pointers as given) -> 0, or 7010 for a missing or oversized value.
uint32_t record_set(Record *record, uint32_t id, const void *value, uint64_t bytes);
void record_set_int(Record *record, uint32_t id, int32_t value);
// 4005: 0 with *out set when the integer is there, 0 and *out untouched when
// it is not; 7010 for another kind of id.
uint32_t record_get_int(Record *record, uint32_t id, int32_t *out);
// 4007: 0 with the stored bytes (valid until the value changes) and their
// length without a terminator; 7000 when absent.
uint32_t record_get_data(Record *record, uint32_t id, void **data, uint32_t *bytes);
// 4037: stores each {tag, length, data} record as the value of its tag;
// stops at the first record that does not fit -> 0 or 7010.
uint32_t record_set_tagged(Record *record, const void *data, uint64_t bytes);
