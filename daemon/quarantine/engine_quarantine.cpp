// The engine's quarantine operations and the reader of its listing answer.
// Paths that would not fit the engine's limit are refused rather than cut:
// a cut path names another file. Names and texts are only shown, so they
// are cut.
#include "daemon/quarantine/engine_quarantine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/lasterr.h"

namespace {

// Turns plain C arguments into calls of the engine's numbered operations, and the engine's listing
// answer into one list the caller frees. Except for quarantine_read, an operation first checks
// that the instance is ready; texts go through Wide to become UTF-16, and ids travel as a low and
// a high half. A listing is fetched into a buffer that grows as the engine asks, then its records
// are counted and decoded. Failures found here are kept as the last error through fail_own.
constexpr u32 kBufferTooSmall = 7009;
constexpr u32 kFirstListingSize = 1024;
// The engine may ask for a larger buffer this often, and up to this size.
constexpr int kListingRounds = 8;
constexpr u32 kListingSizeCap = 64u << 20;
constexpr u32 kRecordSize = 48;
// Counted without the terminating null, so 1023 units take 1024 places.
constexpr size_t kPathUnits = 1023;
constexpr size_t kTextUnits = 255;
// One size in two measures: 4096 bytes are 2048 UTF-16 units.
constexpr size_t kQueryTextBytes = 4096;
constexpr u32 kQueryTextUnits = 2048;

// Returns -1 so that a caller can set the error and leave in one statement.
int fail_own(unsigned code) {
  qor_lasterr_set(QOR_KIND_OWN, static_cast<int>(code));
  return -1;
}

// A text in UTF-16 for the engine, or none when it converts to nothing.
class Wide {
 public:
  // Cut to at most max_units.
  static Wide Cut(const char *text, size_t max_units) { return Wide(text, max_units, false); }
  // Refused (Fits() false) when longer than max_units.
  static Wide Whole(const char *text, size_t max_units) { return Wide(text, max_units, true); }

  // Also true for a null text, so callers that require a text test the pointer themselves.
  bool Fits() const { return fits_; }
  // Points into units_, so the object must live until the engine call has returned.
  void *Arg() { return units_.empty() || units_[0] == 0 ? nullptr : units_.data(); }

 private:
  Wide(const char *text, size_t max_units, bool whole) {
    if (!text || !*text) return;
    // Whole gets one place more than Cut, to notice a text that is too long. With max_units 1023
    // it has 1025 places: a text of 1023 units leaves units_[1023] zero, a longer one fills it.
    units_.assign(max_units + (whole ? 2 : 1), 0);
    StrToUtf16(text, units_.data(), units_.size());
    if (whole && units_[max_units] != 0) fits_ = false;
  }
  std::vector<u16> units_;
  bool fits_ = true;
};

bool created(_t_zorvs_scanner_ *instance) { return engine_instance_ready(instance) == 0; }

// 0 for an engine success; -1 with the result already kept as last error.
int outcome(u32 result) { return result == 0 ? 0 : -1; }

// Copied with memcpy because record lengths need not be multiples of four, so a field may lie
// unaligned.
u32 read_u32(const u8 *at) {
  u32 v;
  memcpy(&v, at, sizeof v);
  return v;
}

u64 read_u64(const u8 *at) {
  u64 v;
  memcpy(&v, at, sizeof v);
  return v;
}

// The UTF-16 text at offset converted to a new narrow string; "" for
// offset 0. False when it starts outside the answer or does not end in it.
bool text_at(const u8 *answer, size_t size, u32 offset, char **out) {
  *out = nullptr;
  std::vector<u16> units;
  if (offset != 0) {
    if (offset >= size) return false;
    for (size_t at = offset;; at += 2) {
      // Tested before every unit, so a text without a terminator fails at the answer's end. With
      // size 50 and offset 48 one unit is read; if it is not zero, 52 > 50 ends the search.
      if (at + 2 > size) return false;
      u16 unit;
      memcpy(&unit, answer + at, sizeof unit);
      units.push_back(unit);
      if (unit == 0) break;
    }
  } else {
    units.push_back(0);
  }
  // Room for the locale's longest character per unit, the terminator not counted, plus 33 bytes:
  // three characters at MB_CUR_MAX 6 get 51 bytes.
  const size_t bytes = (units.size() - 1) * MB_CUR_MAX + 33;
  *out = static_cast<char *>(malloc(bytes));
  // Lack of memory is not a malformed text: it gives true with *out null, which fill_entry uses to
  // choose its error.
  if (!*out) return true;
  Utf16ToStr(units.data(), *out, bytes);
  return true;
}

// Frees the texts only; the entries themselves lie in the same block as their list.
void free_entries(QuarantineEntry *entries, int count) {
  for (int i = 0; i < count; ++i) {
    free(entries[i].name);
    free(entries[i].second_text);
    free(entries[i].third_text);
  }
}

// Fills one entry from the record at offset; false for a malformed text
// (own error 10) or no memory (own error 2), the entry's texts then freed.
bool fill_entry(const u8 *answer, size_t size, size_t offset, QuarantineEntry *entry) {
  // Relies on count_records having found at least 48 bytes here inside the answer; the last field
  // read ends at byte 47.
  const u8 *record = answer + offset;
  // Both 64-bit values are stored as halves, low one first: 0x0000000100000002 becomes 2 and 1.
  const u64 value1 = read_u64(record + 24);
  const u64 value2 = read_u64(record + 40);
  *entry = {read_u32(record + 4), read_u32(record + 8), nullptr,
            static_cast<u32>(value1), static_cast<u32>(value1 >> 32), nullptr,
            static_cast<i32>(static_cast<u32>(read_u64(record + 32))), nullptr,
            static_cast<u32>(value2), static_cast<u32>(value2 >> 32)};
  // Text offsets count from the start of the answer, not of the record, and the second text's
  // offset lies behind the third's. A failure skips the remaining texts, whose pointers are still
  // null and can be freed.
  const bool formed = text_at(answer, size, read_u32(record + 12), &entry->name) &&
                      text_at(answer, size, read_u32(record + 20), &entry->second_text) &&
                      text_at(answer, size, read_u32(record + 16), &entry->third_text);
  if (formed && entry->name && entry->second_text && entry->third_text) return true;
  free_entries(entry, 1);
  fail_own(formed ? QOR_E_NOMEM : QOR_E_INVALID_ARG);
  return false;
}

// The number of records before the end mark (or the answer's end); -1 with
// own error 10 for a record shorter than its fields or past the answer.
int count_records(const u8 *answer, size_t size) {
  int count = 0;
  for (size_t at = 0; at + 4 <= size;) {
    const u32 length = read_u32(answer + at);
    if (length == 0) break;
    // Compared with the bytes left, because at + length could overflow. With size 100 and a first
    // record of 48, a second length of 56 exceeds the remaining 52 and is refused. Records longer
    // than 48 are accepted and stepped over whole.
    if (length < kRecordSize || length > size - at || count == INT_MAX) {
      return fail_own(QOR_E_INVALID_ARG);
    }
    at += length;
    ++count;
  }
  return count;
}

bool is_list(const QuarantineList *list) { return list && list->magic == kQuarantineListMagic; }

}  // namespace

int quarantine_list_parse(const u8 *answer, size_t size, QuarantineList **out) {
  *out = nullptr;
  // Counting first checks every record's length, so one allocation holds the list and its entries,
  // and the second pass can step by the same lengths. No records give an empty list, not an error.
  const int count = count_records(answer, size);
  if (count < 0) return -1;
  auto *list = static_cast<QuarantineList *>(
      malloc(sizeof(QuarantineList) + static_cast<size_t>(count) * sizeof(QuarantineEntry)));
  if (!list) return fail_own(QOR_E_NOMEM);
  list->magic = kQuarantineListMagic;
  // Counts only the entries already filled, so freeing the list after a failure touches no
  // uninitialised one; the failed entry has released its own texts.
  list->count = 0;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (!fill_entry(answer, size, at, &list->entries()[i])) {
      quarantine_list_free(list);
      return -1;
    }
    list->count = i + 1;
    at += read_u32(answer + at);
  }
  *out = list;
  return 0;
}

int quarantine_list(_t_zorvs_scanner_ *instance, QuarantineList **out) {
  if (!out) return 0;
  *out = nullptr;
  if (!created(instance)) return -1;
  u32 size = kFirstListingSize;
  std::vector<u8> answer(size, 0);
  u32 result = kBufferTooSmall;
  for (int round = 0; round < kListingRounds && result == kBufferTooSmall; ++round) {
    // The engine puts the size it wants into size. If it asks for 5000 after the first 1024, the
    // next round calls it with 5000 zeroed bytes.
    if (answer.size() != size) {
      if (size == 0 || size > kListingSizeCap) return -1;
      answer.assign(size, 0);
    }
    result = engine_scanner_call(instance, engine_op_4054, static_cast<void *>(answer.data()),
                                 static_cast<void *>(&size), nullptr);
  }
  if (result != 0) return -1;
  // The whole buffer is parsed; zeros left behind the last record read as length 0, the end mark.
  return quarantine_list_parse(answer.data(), answer.size(), out);
}

int quarantine_list_count(const QuarantineList *list) {
  return is_list(list) ? list->count : fail_own(QOR_E_INVALID_ARG);
}

const QuarantineEntry *quarantine_list_entry(const QuarantineList *list, int index) {
  if (!is_list(list) || index < 0 || index >= list->count) {
    fail_own(QOR_E_INVALID_ARG);
    return nullptr;
  }
  // Points into the list, so it is valid only until quarantine_list_free.
  return &const_cast<QuarantineList *>(list)->entries()[index];
}

void quarantine_list_free(QuarantineList *list) {
  if (!list) return;
  free_entries(list->entries(), list->count);
  free(list);
}

int quarantine_add(_t_zorvs_scanner_ *instance, const char *path, const char *name,
                   const char *text) {
  if (!created(instance)) return -1;
  Wide wide_path = Wide::Whole(path, kPathUnits);
  if (!path || !wide_path.Fits()) return fail_own(QOR_E_INVALID_ARG);
  Wide wide_name = Wide::Cut(name, kPathUnits);
  Wide wide_text = Wide::Cut(text, kTextUnits);
  return outcome(engine_scanner_call(instance, engine_op_4061, wide_path.Arg(), nullptr,
                                     wide_name.Arg(), 1u, wide_text.Arg(), 0u));
}

// name takes the place of the path, so one over 1023 units is refused and not cut.
int quarantine_add_named(_t_zorvs_scanner_ *instance, const char *name, const char *text) {
  return quarantine_add(instance, name, nullptr, text);
}

int quarantine_restore(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, const char *target) {
  if (!created(instance)) return -1;
  Wide wide_target = Wide::Whole(target, kPathUnits);
  if (!target || !wide_target.Fits()) return fail_own(QOR_E_INVALID_ARG);
  return outcome(
      engine_scanner_call(instance, engine_op_4051, id_low, id_high, wide_target.Arg(), nullptr));
}

int quarantine_restore_to(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high,
                          const char *target, const char *name) {
  if (!created(instance)) return -1;
  // Both parts are held to 255 units here, not the 1023 of quarantine_restore.
  Wide wide_target = Wide::Whole(target, kTextUnits);
  Wide wide_name = Wide::Whole(name, kTextUnits);
  if (!target || !name || !wide_target.Fits() || !wide_name.Fits()) {
    return fail_own(QOR_E_INVALID_ARG);
  }
  return outcome(engine_scanner_call(instance, engine_op_4068, id_low, id_high,
                                     wide_target.Arg(), wide_name.Arg(), nullptr));
}

int quarantine_set_text(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, const char *text) {
  if (!created(instance)) return -1;
  // A null or empty text is no error; the engine gets a null pointer for it.
  Wide wide_text = Wide::Cut(text, kTextUnits);
  return outcome(
      engine_scanner_call(instance, engine_op_4053, id_low, id_high, wide_text.Arg(), nullptr));
}

int quarantine_delete(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high) {
  if (!created(instance)) return -1;
  return outcome(engine_scanner_call(instance, engine_op_4052, id_low, id_high, nullptr));
}

// Gives back the engine's result code itself, not 0 or -1. dir may be null; one that is too long
// is reported both as the result and as the last error.
u32 quarantine_read(_t_zorvs_scanner_ *instance, u32 id_low, u32 id_high, CStream *destination,
                    const char *dir) {
  Wide wide_dir = Wide::Whole(dir, kPathUnits);
  if (!wide_dir.Fits()) {
    fail_own(QOR_E_INVALID_ARG);
    return QOR_E_INVALID_ARG;
  }
  return engine_scanner_call(instance, engine_op_4098, id_low, id_high,
                             static_cast<void *>(destination), wide_dir.Arg());
}

int quarantine_user_value(_t_zorvs_scanner_ *instance) {
  if (!created(instance)) return -1;
  // Starts as the failure value, so a success that writes nothing also reads as -1.
  i32 value = -1;
  if (engine_scanner_call(instance, engine_op_4063, static_cast<void *>(&value), nullptr) != 0) {
    return -1;
  }
  return value;
}

int quarantine_query_text(_t_zorvs_scanner_ *instance, char **out) {
  if (!out) return 0;
  *out = nullptr;
  if (!created(instance)) return -1;
  // Holds 2049 units while the engine is told 2048.
  std::vector<u16> units(kQueryTextBytes / 2 + 1, 0);
  if (engine_scanner_call(instance, engine_op_4046, static_cast<void *>(units.data()),
                          kQueryTextUnits) != 0) {
    return -1;
  }
  // The spare unit ends the text even if the engine filled all 2048, so the length search below
  // stays inside the buffer.
  units.back() = 0;
  size_t length = 0;
  while (units[length] != 0) ++length;
  const size_t bytes = length * MB_CUR_MAX + 1;
  *out = static_cast<char *>(malloc(bytes));
  if (!*out) return fail_own(QOR_E_NOMEM);
  Utf16ToStr(units.data(), *out, bytes);
  return 0;
}
