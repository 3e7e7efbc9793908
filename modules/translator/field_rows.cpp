// Splitting raw log records into fields and laying them out as one row.
#include "modules/translator/field_rows.h"

#include <cstring>

#include "modules/confeng/utf16.h"
#include "platform/disklog_render.h"

namespace {

// A raw body becomes a table in two steps: it is cut at its NULs, and the fields are then laid out
// as a single row. The row's header grows with the number of fields, so it is reserved first and
// its offsets are filled in as the texts are appended. Without fields the table is just its
// 16-byte header, with no rows or columns.
constexpr uint32_t kTableHeader = 16;
constexpr uint32_t kRowSizeWord = 4;

void put_u32(std::string *out, size_t at, uint32_t v) { memcpy(&(*out)[at], &v, sizeof v); }

}  // namespace

bool field_rows_type(uint32_t type) {
  // Firewall, parental, device control, web control, URLs.
  switch (type) {
    case 4:
    case 8:
    case 9:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> record_fields(const uint8_t *body, size_t length) {
  std::vector<std::string> fields;
  size_t start = 0;
  // A body that ends in a NUL leaves start equal to length, so no empty field is added; without
  // that NUL, start ends at length + 1, which also stops the loop.
  while (start < length) {
    const void *nul = memchr(body + start, 0, length - start);
    const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - body) : length;
    fields.emplace_back(reinterpret_cast<const char *>(body + start), end - start);
    start = end + 1;
  }
  return fields;
}

std::string field_rows_table(const std::vector<std::string> &fields) {
  const uint32_t columns = static_cast<uint32_t>(fields.size());
  const uint32_t rows = columns ? 1 : 0;
  std::string out(kTableHeader + 4 * rows, '\0');
  put_u32(&out, DISKLOG_TABLE_COLUMNS, columns);
  put_u32(&out, DISKLOG_TABLE_ROWS, rows);
  if (rows) {
    const size_t row_at = out.size();
    put_u32(&out, DISKLOG_TABLE_ROW_OFFSETS, static_cast<uint32_t>(row_at));
    out.append(kRowSizeWord + 4 * columns, '\0');
    for (uint32_t c = 0; c < columns; c++) {
      // Offsets count from the row: for "a" and "b" the texts start at 4 + 8 = 12 and at 16.
      put_u32(&out, row_at + kRowSizeWord + 4 * c, static_cast<uint32_t>(out.size() - row_at));
      for (char16_t unit : utf8_to_utf16(fields[c])) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
      }
      out.append(2, '\0');
    }
    out.append((4 - out.size() % 4) % 4, '\0');
    put_u32(&out, row_at + DISKLOG_ROW_SIZE, static_cast<uint32_t>(out.size() - row_at));
  }
  put_u32(&out, DISKLOG_TABLE_SIZE, static_cast<uint32_t>(out.size()));
  return out;
}
