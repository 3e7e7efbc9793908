// Reading event records into rows and laying the rows out.
#include "modules/translator/event_rows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/confeng/utf16.h"
#include "platform/disklog_render.h"
#include "platform/event_record.h"

namespace {

// The kind in a record's header picks the path: a parameter record has its joined string split
// into entries that become label and value pairs, and a text record gives a single row. The same
// rows then feed two renderers, a binary table and plain text. The table is built by appending to
// one string, with offsets and sizes patched in once the texts are in place. Reading appends to
// the caller's rows and may have added some before it returns false, so they count only after
// true.
constexpr uint32_t kTableHeader = 16;
constexpr uint32_t kRowHeader = 12;
constexpr uint32_t kColumns = 2;

void put_u32(std::string *out, size_t at, uint32_t v) { memcpy(&(*out)[at], &v, sizeof v); }

// The terminated UTF-16LE string at [at, end) of rec, as UTF-8 -> false when
// it lies outside or has no terminator there.
bool utf16_at(const uint8_t *rec, size_t at, size_t end, std::string *out) {
  // Offset 0 means that there is no string, since a record starts with its header.
  if (at == 0) return false;
  std::vector<uint16_t> units;
  // Testing p + 1 keeps a lone last byte from being read as half a unit, and a start at or past
  // end gives no rounds and so false.
  for (size_t p = at; p + 1 < end; p += 2) {
    const uint16_t unit = static_cast<uint16_t>(rec[p] | rec[p + 1] << 8);
    units.push_back(unit);
    if (unit == 0) {
      *out = utf16_to_utf8(units.data());
      return true;
    }
  }
  return false;
}

// Unescaped '|'-separated entries ('\\' takes the next character as is).
std::vector<std::string> split_entries(const std::string &joined) {
  // One entry exists from the start so that back() is valid. The text a\|b|c gives "a|b" and "c",
  // and a lone backslash at the end is dropped.
  std::vector<std::string> entries(1);
  if (joined.empty()) return {};
  for (size_t i = 0; i < joined.size(); i++) {
    if (joined[i] == '\\') {
      if (i + 1 < joined.size()) entries.back() += joined[++i];
    } else if (joined[i] == '|') {
      entries.emplace_back();
    } else {
      entries.back() += joined[i];
    }
  }
  return entries;
}

// One "${name}=value" or "#{name}=value" entry. Numbers are ids, shown in
// hexadecimal; anything malformed shows as it stands, without a label.
void add_entry(EventRows *rows, const std::string &entry) {
  const size_t close = entry.find('}');
  // The length tests come before the characters they protect are read. The first '}' ends the
  // name, so "${}=a=b}" has an empty label and the value "a=b}".
  if (entry.size() < 2 || (entry[0] != '$' && entry[0] != '#') || entry[1] != '{' ||
      close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != '=') {
    rows->emplace_back("", entry);
    return;
  }
  std::string value = entry.substr(close + 2);
  // Ten digits are enough for the largest 32-bit number, 4294967295, and cannot overflow strtoull.
  // So 336592908 becomes 0x1410000C, while 4294967296 and "3,-1" stay as they are.
  if (entry[0] == '#' && !value.empty() && value.size() <= 10 &&
      value.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long n = strtoull(value.c_str(), nullptr, 10);
    if (n <= 0xFFFFFFFFull) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%08llX", n);
      value = hex;
    }
  }
  rows->emplace_back(entry.substr(2, close - 2), value);
}

bool param_rows(const uint8_t *rec, size_t length, size_t body, EventRows *rows) {
  // body is compared with length first, because the subtraction would wrap if body were larger.
  if (body == 0 || body > length || length - body < sizeof(PARAM_STRING)) return false;
  PARAM_STRING block;
  memcpy(&block, rec + body, sizeof block);
  if (block.size < sizeof block || block.size > length - body) return false;
  char id[16];
  snprintf(id, sizeof id, "0x%08X", block.event_id);
  rows->emplace_back("Event", id);
  if (block.string_offset == 0) return true;
  std::string joined;
  // The string offset counts from the block, not the record, and the string must end inside the
  // block even when the record goes on after it.
  if (block.string_offset < sizeof block ||
      !utf16_at(rec, body + block.string_offset, body + block.size, &joined))
    return false;
  for (const std::string &entry : split_entries(joined)) add_entry(rows, entry);
  return true;
}

}  // namespace

bool event_rows(const uint8_t *record, size_t length, EventRows *rows) {
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  if (!record || length < sizeof h) return false;
  memcpy(&h, record, sizeof h);
  if (h.kind == EVENT_RECORD_PARAM) return param_rows(record, length, h.body_offset, rows);
  if (h.kind != EVENT_RECORD_TEXT) return false;
  std::string text;
  if (!utf16_at(record, h.body_offset, length, &text)) return false;
  rows->emplace_back("Message", text);
  return true;
}

std::string event_rows_table(const EventRows &rows) {
  const uint32_t count = static_cast<uint32_t>(rows.size());
  std::string out(kTableHeader + 4 * count, '\0');
  put_u32(&out, DISKLOG_TABLE_COLUMNS, kColumns);
  put_u32(&out, DISKLOG_TABLE_ROWS, count);
  for (uint32_t i = 0; i < count; i++) {
    const size_t row_at = out.size();
    put_u32(&out, DISKLOG_TABLE_ROW_OFFSETS + 4 * i, static_cast<uint32_t>(row_at));
    out.append(kRowHeader, '\0');
    uint32_t columns[2];
    const std::string *texts[2] = {&rows[i].first, &rows[i].second};
    for (int c = 0; c < 2; c++) {
      // Column offsets count from the start of the row, so the label's is 12, just after the row
      // header. With an empty label, its terminator puts the value at 14.
      columns[c] = static_cast<uint32_t>(out.size() - row_at);
      for (char16_t unit : utf8_to_utf16(*texts[c])) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
      }
      out.append(2, '\0');
    }
    // Padding keeps the next row on a 4-byte boundary: a size of 38 gets 2 bytes, and the outer
    // remainder makes 40 get none instead of 4.
    out.append((4 - out.size() % 4) % 4, '\0');
    put_u32(&out, row_at + DISKLOG_ROW_SIZE, static_cast<uint32_t>(out.size() - row_at));
    put_u32(&out, row_at + DISKLOG_ROW_LABEL, columns[0]);
    put_u32(&out, row_at + DISKLOG_ROW_VALUE, columns[1]);
  }
  put_u32(&out, DISKLOG_TABLE_SIZE, static_cast<uint32_t>(out.size()));
  return out;
}

std::string event_rows_text(const EventRows &rows) {
  std::string out;
  for (const auto &[label, value] : rows) {
    if (!label.empty()) out += label + ": ";
    out += value + "\n";
  }
  return out;
}
