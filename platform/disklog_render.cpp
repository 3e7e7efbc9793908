// The built-in renderer of event records and the seam through which the
// translator replaces it. Records come from other processes, so every
// offset and string is checked against the record's length.
#include "platform/disklog_render.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/carray.h"
#include "platform/cbuffer.h"
#include "platform/charset.h"
#include "platform/event_record.h"
#include "platform/oom.h"
#include "platform/param_string.h"
#include "platform/strformat.h"

namespace {

std::atomic<disklog_alloc_fn> installed{nullptr};

constexpr u32 kTableHeader = 16;
constexpr u32 kRowHeader = 12;
constexpr u32 kColumns = 2;

u32 read_u32(const char *at) {
  u32 v;
  memcpy(&v, at, sizeof v);
  return v;
}

void must(bool ok) {
  if (!ok) qor_out_of_memory();
}

// Heap text freed on scope exit.
struct Owned {
  char *p = nullptr;
  ~Owned() { free(p); }
};

// The UTF-16LE string at [at, end) of rec, as UTF-8 in *out -> false when
// it lies outside or has no terminator there.
bool utf16_at(const char *rec, size_t at, size_t end, Owned *out) {
  if (at == 0) return false;
  for (size_t p = at; p + 1 < end; p += 2) {
    if (rec[p] || rec[p + 1]) continue;
    const size_t units = (p - at) / 2;
    out->p = static_cast<char *>(malloc(3 * units + 1));
    must(out->p);
    auto *stop = static_cast<char *>(
        StrConvert("UTF-16LE", "UTF-8", rec + at, 2 * units, out->p, 3 * units, 2));
    *stop = 0;
    return true;
  }
  return false;
}

// The rendering: rows are built one after the other, then placed behind the
// table header and the row offsets.
class Table {
 public:
  void AddRow(const char *label, size_t label_len, const char *value, size_t value_len) {
    const size_t row_at = rows_.Length();
    Pad(row_at + kRowHeader);
    const u32 row[3] = {0, static_cast<u32>(AppendUtf16(label, label_len) - row_at),
                        static_cast<u32>(AppendUtf16(value, value_len) - row_at)};
    Pad((rows_.Length() + 3) & ~size_t{3});
    must(rows_.WriteAt(row, sizeof row, row_at));
    const u32 size = static_cast<u32>(rows_.Length() - row_at);
    must(rows_.WriteAt(&size, sizeof size, row_at + DISKLOG_ROW_SIZE));
    const u32 at = static_cast<u32>(row_at);
    must(offsets_.Append(&at, sizeof at) >= 0);
  }

  void AddRow(const char *label, const char *value) {
    AddRow(label, strlen(label), value, strlen(value));
  }

  void *Finish() {
    const u32 rows = static_cast<u32>(offsets_.Length() / 4);
    const u32 base = kTableHeader + 4 * rows;
    const u32 header[4] = {static_cast<u32>(base + rows_.Length()), 0, kColumns, rows};
    CBuffer out;
    must(out.Append(header, sizeof header) >= 0);
    for (u32 i = 0; i < rows; i++) {
      const u32 at = base + read_u32(offsets_.Data() + 4 * i);
      must(out.Append(&at, sizeof at) >= 0);
    }
    if (rows_.Length()) must(out.Append(rows_.Data(), rows_.Length()) >= 0);
    size_t len;
    return out.Detach(&len);
  }

 private:
  void Pad(size_t to) {
    static const char zeros[kRowHeader] = {};
    if (rows_.Length() < to) must(rows_.Append(zeros, to - rows_.Length()) >= 0);
  }

  // UTF-8 text as UTF-16LE with its terminator -> offset in rows_.
  long AppendUtf16(const char *utf8, size_t len) {
    auto *units = static_cast<char *>(malloc(2 * len + 2));
    must(units);
    auto *stop = static_cast<char *>(StrConvert("UTF-8", "UTF-16LE", utf8, len, units, 2 * len, 1));
    stop[0] = stop[1] = 0;
    const long at = rows_.Append(units, static_cast<size_t>(stop - units) + 2);
    free(units);
    must(at >= 0);
    return at;
  }

  CBuffer rows_;
  CBuffer offsets_;
};

// One "${name}=value" or "#{name}=value" entry. Numbers are ids, shown in
// hexadecimal; anything malformed shows as it stands, without a label.
void add_entry(Table *table, const char *entry) {
  const char *close = strchr(entry, '}');
  if ((entry[0] != '$' && entry[0] != '#') || entry[1] != '{' || !close || close[1] != '=') {
    table->AddRow("", entry);
    return;
  }
  const char *value = close + 2;
  char hex[16];
  if (entry[0] == '#' && *value && strspn(value, "0123456789") == strlen(value) &&
      strlen(value) <= 10) {
    const unsigned long n = strtoul(value, nullptr, 10);
    if (n <= 0xFFFFFFFFul) {
      StrPrintf(hex, sizeof hex, "0x%08lX", n);
      value = hex;
    }
  }
  table->AddRow(entry + 2, static_cast<size_t>(close - entry - 2), value, strlen(value));
}

// The parameter block at body (event id and arguments) -> false when
// malformed.
bool render_params(Table *table, const char *rec, size_t length, size_t body) {
  if (body == 0 || body > length || length - body < sizeof(PARAM_STRING)) return false;
  PARAM_STRING block;
  memcpy(&block, rec + body, sizeof block);
  if (block.size < sizeof block || block.size > length - body) return false;
  char id[16];
  StrPrintf(id, sizeof id, "0x%08X", block.event_id);
  table->AddRow("Event", id);
  if (block.string_offset == 0) return true;
  Owned joined;
  if (block.string_offset < sizeof block ||
      !utf16_at(rec, body + block.string_offset, body + block.size, &joined))
    return false;
  ParamStringList list('|', '\\');
  CArray<char const *, char const *const &> entries;
  if (!list.Split(joined.p, &entries)) qor_out_of_memory();
  for (long i = 0; i < entries.GetSize(); i++) add_entry(table, entries[i]);
  return true;
}

void *render(const char *rec, size_t length) {
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  if (length < sizeof h) return nullptr;
  memcpy(&h, rec, sizeof h);
  Table table;
  if (h.kind == EVENT_RECORD_PARAM) {
    if (!render_params(&table, rec, length, h.body_offset)) return nullptr;
  } else if (h.kind == EVENT_RECORD_TEXT) {
    Owned text;
    if (!utf16_at(rec, h.body_offset, length, &text)) return nullptr;
    table.AddRow("Message", text.p);
  } else {
    return nullptr;
  }
  return table.Finish();
}

}  // namespace

void *disklog_render_rows(u32 type, u32 format, const void *record, u32 length) {
  if (type != DISKLOG_TYPE_EVENT || format != DISKLOG_FORMAT_ROWS || !record) return nullptr;
  try {
    return render(static_cast<const char *>(record), length);
  } catch (const std::bad_alloc &) {
    qor_out_of_memory();
  }
}

void *DisklogAlloc(u32 type, u32 format, const void *record, u32 length) {
  disklog_alloc_fn fn = installed.load();
  return (fn ? fn : disklog_render_rows)(type, format, record, length);
}

void DisklogAllocInstall(disklog_alloc_fn fn) { installed.store(fn); }
