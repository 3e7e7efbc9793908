// SMBIOS walks over firmware image files (file offset = physical address).
#include "daemon/services/smbios.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Builds small firmware images as temporary files and runs the real walk over them through
// smbios_image_read. The builder functions make single structures, concat joins them into a table,
// and write_image places that table behind an entry point whose fields a test may falsify. walk
// then makes two passes over the file, one collecting the structure types and one fetching the
// UUID, and deletes it. The table sits at 0x100000, directly after the BIOS area, so the two never
// overlap.
constexpr u64 kEntryAddress = 0xF0000 + 0x40;
constexpr u64 kTableAddress = 0x100000;

// Offsets 8 to 23 receive 01 to 10 hexadecimal, which makes any byte swap visible in the printed
// UUID. A formatted length below 24 cuts the pattern off.
std::vector<u8> system_information(u8 formatted_length, const std::vector<std::string> &strings) {
  std::vector<u8> s(formatted_length, 0);
  s[0] = 1;
  s[1] = formatted_length;
  for (size_t i = 8; i < 24 && i < s.size(); ++i) s[i] = static_cast<u8>(i - 7);  // 01..10
  for (const auto &text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // A structure without strings still ends in two NULs; with strings, the last string's own NUL is
  // the first of the pair.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

std::vector<u8> other_structure(u8 type, const std::vector<std::string> &strings) {
  std::vector<u8> s = {type, 4, 0, 0};
  for (const auto &text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// count and the table length are claims written to the entry point. A test can set them apart from
// the real contents to imitate faulty firmware.
struct Image {
  u8 major = 2, minor = 4, entry_length = 31;
  u16 count = 0;
  int extra_table_length = 0;  // claimed beyond what is written
  std::vector<u8> table;
};

// Writes a sparse image file and returns its path.
std::string write_image(const Image &image) {
  char path[] = "/tmp/smbios_image_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) abort();
  u8 entry[31] = {};
  memcpy(entry, "_SM_", 4);
  entry[5] = image.entry_length;
  entry[6] = image.major;
  entry[7] = image.minor;
  memcpy(entry + 16, "_DMI_", 5);
  const u16 length = static_cast<u16>(image.table.size() + image.extra_table_length);
  // The fields are copied in host byte order, which matches the little-endian readers of the walk
  // on a little-endian machine.
  memcpy(entry + 22, &length, 2);
  const u32 address = static_cast<u32>(kTableAddress);
  memcpy(entry + 24, &address, 4);
  memcpy(entry + 28, &image.count, 2);
  if (pwrite(fd, entry, sizeof entry, kEntryAddress) != sizeof entry) abort();
  // The BIOS area must be readable whole.
  if (ftruncate(fd, 0x100000) != 0) abort();
  // Written after the file is sized, because sizing it to 0x100000 afterwards would cut the table
  // off.
  if (!image.table.empty() &&
      pwrite(fd, image.table.data(), image.table.size(), kTableAddress) !=
          static_cast<ssize_t>(image.table.size()))
    abort();
  close(fd);
  return path;
}

struct Walk {
  int result;
  std::vector<int> types;
  std::string uuid;
};

Walk walk(const Image &image) {
  std::string path = write_image(image);
  // The source keeps a raw pointer into path, so the string must stay alive and unchanged through
  // both passes.
  const smbios_source source{smbios_image_read, &path[0]};
  Walk w;
  w.result = smbios_for_each_structure(
      source,
      [](const u8 *, const u8 *structure, size_t, void *user) {
        static_cast<Walk *>(user)->types.push_back(structure[0]);
      },
      &w);
  char uuid[64];
  smbios_system_uuid(source, uuid, sizeof uuid);
  w.uuid = uuid;
  unlink(path.c_str());
  return w;
}

std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Smbios, UuidByteOrderFollowsTheVersion) {
  const struct {
    u8 major, minor;
    const char *uuid;
  } cases[] = {
      {2, 4, "01020304-0506-0708-090A-0B0C0D0E0F10"},
      {2, 8, "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {2, 51, "04030201-0605-0807-090A-0B0C0D0E0F10"},  // 2.51 is 2.6
      {2, 33, "01020304-0506-0708-090A-0B0C0D0E0F10"},  // 2.33 is 2.3
      {2, 6, "04030201-0605-0807-090A-0B0C0D0E0F10"},
      {2, 5, "01020304-0506-0708-090A-0B0C0D0E0F10"},
  };
  for (const auto &c : cases) {
    Image image;
    image.major = c.major;
    image.minor = c.minor;
    // The type 0 structure comes first, so the UUID is found only if the walk steps over its
    // strings correctly.
    image.table = concat({other_structure(0, {"vendor", "1.0"}), system_information(27, {"maker"})});
    image.count = 2;
    const Walk w = walk(image);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.uuid, c.uuid) << int(c.major) << "." << int(c.minor);
  }
  // Each row holds major, stored minor and expected minor. 2.8 and 3.0 must pass through
  // unchanged.
  const u8 fixups[][3] = {{2, 31, 3}, {2, 33, 3}, {2, 51, 6}, {2, 8, 8}, {3, 0, 0}};
  for (const auto &f : fixups) {
    u8 entry[31] = {};
    entry[6] = f[0];
    entry[7] = f[1];
    EXPECT_EQ(smbios_version(entry), (f[0] == 3 ? 0x0300 : 0x0200 | f[2]));
  }
}

TEST(Smbios, WalksOnlyInsideTheTable) {
  Image more;  // more structures claimed than the table holds
  more.table = concat({other_structure(0, {"a"}), other_structure(2, {})});
  // The two structures take 7 + 6 = 13 bytes; the walk stops when next reaches 13, long before 40.
  more.count = 40;
  Walk w = walk(more);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.types, (std::vector<int>{0, 2}));

  Image no_strings;  // formatted area followed directly by two NULs
  no_strings.table = concat({other_structure(3, {}), other_structure(4, {"x", "y"}),
                             system_information(25, {})});
  no_strings.count = 3;
  w = walk(no_strings);
  EXPECT_EQ(w.types, (std::vector<int>{3, 4, 1}));
  EXPECT_EQ(w.uuid, "01020304-0506-0708-090A-0B0C0D0E0F10");

  Image truncated;  // the table is shorter than its entry point says
  truncated.table = system_information(27, {"m"});
  truncated.count = 1;
  // The entry point claims 30 + 256 = 286 table bytes, but only 10 remain in the file after the
  // cut. The short read fails the walk before any structure is visited.
  truncated.extra_table_length = 0x100;
  std::string path = write_image(truncated);
  // The file ends inside the table.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kTableAddress + 10)), 0);
  const smbios_source source{smbios_image_read, &path[0]};
  char uuid[64] = "unchanged";
  EXPECT_EQ(smbios_system_uuid(source, uuid, sizeof uuid), -1);
  // The buffer is emptied before the walk starts, so even a failure does not leave the old text.
  EXPECT_STREQ(uuid, "");
  unlink(path.c_str());

  // The structure is visited, so the result is 0, but 20 formatted bytes end before the UUID does.
  Image short_type1;  // a System Information structure too short for a UUID
  short_type1.table = system_information(20, {"m"});
  short_type1.count = 1;
  w = walk(short_type1);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.uuid, "");

  Image short_entry;  // an entry point of 30 bytes
  short_entry.entry_length = 30;
  short_entry.table = system_information(27, {});
  short_entry.count = 1;
  w = walk(short_entry);
  EXPECT_EQ(w.result, -1);
  // The length check comes before the table is read, so the callback never runs.
  EXPECT_TRUE(w.types.empty());

  Image bad_length;  // a formatted length past the table's end
  // The length 200 exceeds the 6 bytes of the table. The first structure is rejected, and a walk
  // that visited nothing returns -1.
  bad_length.table = {1, 200, 0, 0, 0, 0};
  bad_length.count = 1;
  w = walk(bad_length);
  EXPECT_EQ(w.result, -1);
}

TEST(Smbios, StringsByIndex) {
  const std::vector<u8> s = other_structure(1, {"first", "second"});
  EXPECT_STREQ(smbios_string(s.data(), s.size(), 0), "Unknown");
  EXPECT_STREQ(smbios_string(s.data(), s.size(), 1), "first");
  EXPECT_STREQ(smbios_string(s.data(), s.size(), 2), "second");
  // After "second" only the closing NUL is left at offset 17, an empty string that ends the set.
  EXPECT_STREQ(smbios_string(s.data(), s.size(), 3), "Bad Index");
  const std::vector<u8> none = other_structure(1, {});
  EXPECT_STREQ(smbios_string(none.data(), none.size(), 1), "Bad Index");
  // The text "ab" fills the structure to its last byte with no NUL, so it must not be returned.
  const u8 unterminated[] = {1, 4, 0, 0, 'a', 'b'};
  EXPECT_STREQ(smbios_string(unterminated, sizeof unterminated, 1), "Bad Index");
}

TEST(Smbios, MissingImageFailsWithoutCallback) {
  char missing[] = "/nonexistent/firmware.img";
  const smbios_source source{smbios_image_read, missing};
  char uuid[64];
  EXPECT_EQ(smbios_system_uuid(source, uuid, sizeof uuid), -1);
  // The buffer starts uninitialized, so this also proves that it is written when the image cannot
  // be opened.
  EXPECT_STREQ(uuid, "");
}

}  // namespace
