// The engine's record services and the renderings built on them.
#include "daemon/logs/engine_records.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/host/engine_kind_wrappers.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"

namespace {

constexpr u32 kDecodeFailedEvent = 0x15100060;
constexpr u32 kNotDecodedEvent = 0x1510002E;
constexpr u32 kFirstCapacity = 1024;
constexpr u32 kTextUnits = 1024;
constexpr size_t kValueTextSize = 4096;
// The engine never needs more for one record; a larger demand is refused.
constexpr u32 kCapacityCap = 16u << 20;
// Words 0, 2 and 3 hold the table's size in bytes, the values per entry and the entry count; the
// entry offsets start at byte 16.
constexpr u32 kTableHeaderWords = 4;

std::atomic<_t_zorvs_scanner_ *> g_engine{nullptr};

// Copies instead of casting because offsets come from the block and need not be multiples of 4.
// The caller must have checked that at + 4 stays inside the block.
u32 word_at(const u8 *block, size_t at) {
  u32 v;
  memcpy(&v, block + at, sizeof v);
  return v;
}

// The UTF-16 text starting at at, ending before limit; false without a
// terminator there.
bool read_value(const u8 *block, size_t at, size_t limit, std::u16string *out) {
  out->clear();
  for (size_t p = at; p + 2 <= limit; p += 2) {
    char16_t unit;
    memcpy(&unit, block + p, sizeof unit);
    if (unit == 0) return true;
    out->push_back(unit);
  }
  return false;
}

void append_or_die(buffer *out, const void *data, size_t n) {
  if (n && !BufferAppend(out, data, n)) qor_out_of_memory();
}

void not_decoded_warning() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kNotDecodedEvent);
}

}  // namespace

void disklog_engine_set(_t_zorvs_scanner_ *scanner) { g_engine.store(scanner); }
_t_zorvs_scanner_ *disklog_engine() { return g_engine.load(); }

// out is filled while the entries are being checked, so after a false return it may hold part of a
// table and must not be used.
bool log_value_table_parse(const void *block, size_t size, log_value_table *out) {
  const u8 *b = static_cast<const u8 *>(block);
  if (!b || size < kTableHeaderWords * 4) return false;
  const u32 table_size = word_at(b, 0);
  if (table_size < kTableHeaderWords * 4 || table_size > size) return false;
  const u32 per_entry = word_at(b, 8);
  const u32 entries = word_at(b, 12);
  // Widened to 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass. The
  // check also bounds the reserve below.
  if (u64{entries} * 4 + kTableHeaderWords * 4 > table_size) return false;
  out->values_per_entry = per_entry;
  out->entries.clear();
  out->entries.reserve(entries);
  for (u32 e = 0; e < entries; e++) {
    const u64 entry = word_at(b, (kTableHeaderWords + e) * 4);
    // An entry is its value word, then per_entry offsets. This bound must come before the resize,
    // which would otherwise take whatever count the block claims.
    if (entry + 4 + u64{per_entry} * 4 > table_size) return false;
    log_value_entry parsed;
    parsed.value_word = word_at(b, entry);
    parsed.values.resize(per_entry);
    for (u32 v = 0; v < per_entry; v++) {
      // Value offsets count from the start of their entry, not of the table: entry 24 with offset
      // 12 puts the text at byte 36.
      const u64 at = entry + word_at(b, entry + 4 + v * 4);
      if (at >= table_size || !read_value(b, at, table_size, &parsed.values[v])) return false;
    }
    out->entries.push_back(std::move(parsed));
  }
  return true;
}

u32 engine_log_encode(_t_zorvs_scanner_ *scanner, u32 log_id, u32 kind, const void *body,
                      u32 length, void *out, u32 *capacity) {
  return engine_log_encode_call(scanner, log_id, kind, body, length, out, capacity);
}

log_value_table *engine_log_decode(_t_zorvs_scanner_ *scanner, u32 log_id, u32 kind, u32 variant,
                                   const void *body, u32 length) {
  u32 capacity = kFirstCapacity;
  u8 *block = static_cast<u8 *>(malloc(capacity));
  if (!block) qor_out_of_memory();
  u32 rc = engine_log_decode_call(scanner, log_id, kind, variant, body, length, block, capacity);
  // The engine leaves the size it needs in the first word. One retry is made, and only for a size
  // above the 1024 bytes already offered and at most 16 MiB.
  if (rc == ENGINE_LOG_BUFFER_SMALL) {
    const u32 needed = word_at(block, 0);
    if (needed <= capacity || needed > kCapacityCap) {
      rc = ENGINE_LOG_BUFFER_SMALL;
    } else {
      capacity = needed;
      u8 *grown = static_cast<u8 *>(realloc(block, capacity));
      if (!grown) qor_out_of_memory();
      block = grown;
      rc = engine_log_decode_call(scanner, log_id, kind, variant, body, length, block, capacity);
    }
  }
  log_value_table *table = nullptr;
  if (rc == 0) {
    table = new log_value_table;
    if (!log_value_table_parse(block, capacity, table)) {
      delete table;
      table = nullptr;
      // The engine reported success here, so a refused table needs its own error code for the
      // event's reason below.
      qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    }
  }
  free(block);
  if (!table) {
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDecodeFailedEvent, &reason);
  }
  return table;
}

char *engine_log_get_text(u32 log_id, u32 number, u32 *size) {
  u16 units[kTextUnits];
  u32 rc;
  if (log_id == 1 || log_id == 3) {
    rc = engine_log_text_call(disklog_engine(), log_id, number, units, kTextUnits);
  } else {
    u32 capacity = kTextUnits;
    rc = engine_module_log_text_call(disklog_engine(), log_id, number, units, &capacity);
  }
  if (rc != 0) return nullptr;
  // Ends the count below inside the array even if the text filled all 1024 units.
  units[kTextUnits - 1] = 0;
  size_t count = 0;
  while (units[count]) count++;
  // Room for the longest multibyte form of each unit, plus 33 bytes that also hold the NUL. *size
  // reports this block size, not the text length: 10 units at MB_CUR_MAX 6 give 93.
  const size_t bytes = count * MB_CUR_MAX + 33;
  char *text = static_cast<char *>(malloc(bytes));
  if (!text) qor_out_of_memory();
  Utf16ToStr(units, text, bytes);
  if (size) *size = static_cast<u32>(bytes);
  return text;
}

void append_value_text(buffer *out, const std::u16string &value) {
  append_value_text_raw(out, value);
  append_or_die(out, "", 1);
}

void append_value_text_raw(buffer *out, const std::u16string &value) {
  std::vector<u16> units(value.begin(), value.end());
  units.push_back(0);
  char text[kValueTextSize];
  Utf16ToStr(units.data(), text, sizeof text);
  append_or_die(out, text, strlen(text));
}

void disklog_expand_record(buffer *out, disklog_record_view *view, u32 log_id, u32 kind,
                           u32 variant) {
  // words[5] is the body length on the way in; disklog_expand_values overwrites it with the data
  // length, so the decode has to come first.
  log_value_table *table =
      engine_log_decode(disklog_engine(), log_id, kind, variant, view->body, view->words[5]);
  disklog_expand_values(out, view, table);
  delete table;
}

void disklog_expand_values(buffer *out, disklog_record_view *view, const log_value_table *table) {
  if (!table || table->entries.empty()) {
    view->words[5] = 0;
    view->words[6] = 0;
    append_or_die(out, view->words, DISKLOG_ENTRY_HEADER_SIZE);
    not_decoded_warning();
    return;
  }
  for (const log_value_entry &entry : table->entries) {
    // The header goes in first to hold its place and is overwritten once the data length is known.
    // An offset is kept, not a pointer, because the appends can move the buffer's data.
    const size_t header_at = BufferLength(out);
    append_or_die(out, view->words, DISKLOG_ENTRY_HEADER_SIZE);
    // Entries after the first carry the first one's value word too, whatever their own says.
    view->words[3] = table->entries.front().value_word;
    if (view->name) {
      // Only the low byte of the flags changes: 0x1002 becomes 0x1001.
      view->words[4] = (view->words[4] & ~0xFFu) | 1;
      append_or_die(out, view->name, strlen(view->name) + 1);
    }
    // Measured after the name, so the name is not part of the data length: "first" counts 6 with
    // its NUL.
    const size_t values_at = BufferLength(out);
    for (const std::u16string &value : entry.values) append_value_text(out, value);
    view->words[5] = static_cast<u32>(BufferLength(out) - values_at);
    view->words[6] = 0;
    memcpy(BufferData(out) + header_at, view->words, DISKLOG_ENTRY_HEADER_SIZE);
  }
}

void disklog_format_record(buffer *out, u32 kind, u64, u32, const void *body, u32 length) {
  if (kind == DISKLOG_KIND_SCAN_START) return;
  if (kind != DISKLOG_KIND_THREAT) {
    not_decoded_warning();
    return;
  }
  log_value_table *table = engine_log_decode(disklog_engine(), 3, kind, 3, body, length);
  if (!table) return;
  disklog_format_values(out, table);
  delete table;
}

// Unlike the expanded entries, this writes each entry's own value word, and repeats it before
// every value.
void disklog_format_values(buffer *out, const log_value_table *table) {
  for (const log_value_entry &entry : table->entries) {
    for (const std::u16string &value : entry.values) {
      append_or_die(out, &entry.value_word, sizeof entry.value_word);
      append_value_text(out, value);
    }
  }
}
