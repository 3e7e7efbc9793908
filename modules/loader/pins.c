// Validation and lookup of the pinned-companion table.
#include "modules/loader/pins.h"

// A name the host can only take as a file inside the module directory.
static int plain_name(const char *name) {
  int n = 0;
  while (n < PIN_NAME_SIZE && name[n]) {
    char c = name[n];
    // Bytes above 0x7F fail whether char is signed (negative, so below ' ') or unsigned (above
    // '~').
    if (c <= ' ' || c > '~' || c == '/' || c == '\\') return 0;
    n++;
  }
  if (n == PIN_NAME_SIZE || n <= 3) return 0;  // unterminated, or nothing before ".so"
  // Also shuts out names that begin with "..".
  if (name[0] == '.') return 0;
  return name[n - 3] == '.' && name[n - 2] == 's' && name[n - 1] == 'o';
}

int pins_valid(const void *data, uint64_t size) {
  if (size == 0) return 1;
  if (!data || size < sizeof(PinTableHeader)) return 0;
  const PinTableHeader *header = (const PinTableHeader *)data;
  // The size must match exactly, so the row loops here and in pins_find stay inside data: 2 rows
  // need 52 + 2 * 96 = 244 bytes. Kinds are not compared, so duplicates pass.
  if (header->magic != PIN_TABLE_MAGIC || header->version != PIN_TABLE_VERSION ||
      header->row_size != sizeof(PinRow) || header->row_count > PIN_MAX_ROWS ||
      size != sizeof(PinTableHeader) + (uint64_t)header->row_count * sizeof(PinRow) ||
      header->image_version[PIN_IMAGE_VERSION_SIZE - 1] != 0) {
    return 0;
  }
  const PinRow *rows = (const PinRow *)(header + 1);
  for (uint32_t i = 0; i < header->row_count; i++) {
    if (!plain_name(rows[i].name)) return 0;
  }
  return 1;
}

const PinTableHeader *pins_header(const void *data, uint64_t size) {
  return size == 0 ? 0 : (const PinTableHeader *)data;
}

const PinRow *pins_find(const void *data, uint64_t size, uint32_t kind) {
  // Nothing is checked again here: row_count is taken as it stands, so the table must have passed
  // pins_valid with this same size.
  if (size == 0) return 0;
  const PinTableHeader *header = (const PinTableHeader *)data;
  const PinRow *rows = (const PinRow *)(header + 1);
  for (uint32_t i = 0; i < header->row_count; i++) {
    if (rows[i].kind == kind) return &rows[i];
  }
  return 0;
}
