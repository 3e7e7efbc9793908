// SMBIOS walk. Everything read from firmware is treated as outside input:
// every header, formatted area and string set is checked against the end
// of the table before it is used.
#include "daemon/services/smbios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Finds the entry point in the 64 KiB BIOS area, reads the structure table it points to into
// memory and hands each structure to a callback. Memory is reached only through the source's read
// function, so the same walk serves /dev/mem and image files. The callback gets pointers into
// buffers that live only for the duration of the walk, so anything kept must be copied. The UUID
// lookup is such a callback: it writes the formatted text into the caller's buffer.
constexpr u64 kBiosArea = 0xF0000;
constexpr size_t kBiosAreaSize = 65536;
constexpr size_t kEntryMax = 256;
constexpr size_t kEntryMin = 31;
constexpr size_t kHeaderSize = 4;
constexpr u8 kSystemInformation = 1;
// The UUID fills offsets 8 to 23 of the structure, so the formatted area must reach at least 24.
constexpr size_t kUuidEnd = 24;

u16 le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Opens the file anew for each read. The count may be short, so callers compare it with the length
// they asked for.
ssize_t read_from(const char *path, u64 addr, void *buf, size_t len) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = pread(fd, buf, len, static_cast<off_t>(addr));
  close(fd);
  return n;
}

// The entry point copied into entry: its length, or -1.
int find_entry_point(const smbios_source &source, u8 entry[kEntryMax]) {
  std::vector<u8> area(kBiosAreaSize);
  if (source.read(source.context, kBiosArea, area.data(), area.size()) !=
      static_cast<ssize_t>(area.size()))
    return -1;
  // Byte by byte from the start; memmem finds the next anchor without a
  // comparison per offset.
  constexpr size_t kAnchorsSpan = 16 + 5;
  if (area.size() < kAnchorsSpan) return -1;
  // The last offset where both anchors still fit, 65536 - 21 = 65515. The search span adds 4 so
  // that "_SM_" may start exactly there, which keeps the "_DMI_" comparison at offset 16 inside
  // the area.
  const u8 *const last_start = area.data() + area.size() - kAnchorsSpan;
  for (const u8 *from = area.data(); from <= last_start;) {
    const void *hit = memmem(from, static_cast<size_t>(last_start - from) + 4, "_SM_", 4);
    if (!hit) return -1;
    const size_t i = static_cast<size_t>(static_cast<const u8 *>(hit) - area.data());
    from = static_cast<const u8 *>(hit) + 1;
    if (memcmp(&area[i + 16], "_DMI_", 5) != 0) continue;
    const size_t length = area[i + 5];
    // An entry point with an impossible length ends the search; later anchors are not tried.
    if (length > kEntryMax || i + length > area.size()) return -1;
    memcpy(entry, &area[i], length);
    return static_cast<int>(length);
  }
  return -1;
}

}  // namespace

ssize_t smbios_physical_read(void *, u64 addr, void *buf, size_t len) {
  return read_from("/dev/mem", addr, buf, len);
}

ssize_t smbios_image_read(void *path, u64 addr, void *buf, size_t len) {
  return read_from(static_cast<const char *>(path), addr, buf, len);
}

const smbios_source smbios_physical_memory = {smbios_physical_read, nullptr};

int smbios_for_each_structure(const smbios_source &source, smbios_structure_fn fn, void *user) {
  u8 entry[kEntryMax] = {};
  // The minimum of 31 covers every field read below, the last being the count at offsets 28 and
  // 29. The -1 of a failed search falls under it too.
  if (find_entry_point(source, entry) < static_cast<int>(kEntryMin)) return -1;
  const size_t table_length = le16(entry + 22);
  const u64 table_address = le32(entry + 24);
  const unsigned count = le16(entry + 28);
  std::vector<u8> table(table_length);
  if (table_length == 0 || source.read(source.context, table_address, table.data(),
                                       table_length) != static_cast<ssize_t>(table_length))
    return -1;

  bool visited = false;
  size_t pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    // pos stays below table_length here, since the loop leaves once next reaches the end; the
    // subtraction therefore cannot wrap.
    if (table_length - pos < kHeaderSize) break;
    const size_t formatted = table[pos + 1];
    if (formatted < kHeaderSize || formatted > table_length - pos) break;
    // Without a double NUL the structure runs to the table's end and is the last one visited. A
    // 4-byte header followed by "a" and two NULs matches at j = 5, so next is 7.
    size_t next = table_length;
    for (size_t j = pos + formatted; j + 1 < table_length; ++j) {
      if (table[j] == 0 && table[j + 1] == 0) {
        next = j + 2;
        break;
      }
    }
    fn(entry, &table[pos], next - pos, user);
    visited = true;
    if (next >= table_length) break;
    pos = next;
  }
  return visited ? 0 : -1;
}

// The minor number is taken as a binary byte: 2.31 arrives as 0x021F and 2.51 as 0x0233.
u16 smbios_version(const u8 *entry) {
  const u16 v = static_cast<u16>(entry[6] << 8 | entry[7]);
  if (v == 0x021F || v == 0x0221) return 0x0203;
  if (v == 0x0233) return 0x0206;
  return v;
}

char *smbios_format_uuid(const u8 *entry, const u8 *structure, size_t size, char *out,
                         int out_size) {
  if (out_size <= 0) return out;
  out[0] = '\0';
  if (size < kUuidEnd || structure[1] < kUuidEnd) return out;
  // From 2.6 on, the first three fields are reversed bytewise: stored 01 02 03 04 prints as
  // 04030201. The last eight bytes keep their order in both tables.
  static const u8 kSwapped[16] = {11, 10, 9, 8, 13, 12, 15, 14, 16, 17, 18, 19, 20, 21, 22, 23};
  static const u8 kStored[16] = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  const u8 *order = smbios_version(entry) > 0x0205 ? kSwapped : kStored;
  u8 b[16];
  for (int i = 0; i < 16; ++i) b[i] = structure[order[i]];
  snprintf(out, static_cast<size_t>(out_size),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return out;
}

// The strings follow the formatted area, each ended by a NUL, and an empty one ends the set. The
// result points into the structure and lives no longer than it does.
const char *smbios_string(const u8 *structure, size_t size, u8 index) {
  if (index == 0) return "Unknown";
  size_t pos = structure[1];
  for (u8 i = 1; pos < size; ++i) {
    const char *s = reinterpret_cast<const char *>(structure + pos);
    const size_t len = strnlen(s, size - pos);
    // A length equal to the rest of the structure means no NUL was found, so the text is not
    // handed out as a C string.
    if (len == 0 || len == size - pos) return "Bad Index";
    if (i == index) return s;
    pos += len + 1;
  }
  return "Bad Index";
}

int smbios_system_uuid(const smbios_source &source, char *out, size_t out_size) {
  if (out_size == 0) return -1;
  out[0] = '\0';
  struct Target {
    char *out;
    size_t size;
  } target{out, out_size};
  return smbios_for_each_structure(
      source,
      [](const u8 *entry, const u8 *structure, size_t size, void *user) {
        // Each type 1 structure overwrites the result, so a later one too short for a UUID leaves
        // it empty.
        auto *t = static_cast<Target *>(user);
        if (structure[0] == kSystemInformation)
          smbios_format_uuid(entry, structure, size, t->out, static_cast<int>(t->size));
      },
      &target);
}
