// Agreement markers of the program-component packages a mirror holds back,
// the user's agreement recorded in one, and the lists of waiting packages
// a host shows to ask for it.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/write_all.h"
#include "transport/streams/scramble.h"
#include "update/client/component_lists.h"
#include "update/client/mirror.h"
#include "update/client/update_random.h"

namespace {

// Keeps a small scrambled file beside each waiting package, holding "name=number" with the number
// in hexadecimal, where an even number other than 0 means the user has agreed. pcu_marker_write
// creates it, and the readers unscramble it and split it at the first "=". upd_record_agreement
// reads the name back and writes the marker again as agreed. The two list functions scan the
// waiting directory for the host, and the structured one looks up the marker of each package to
// fill in its agreed flag.
constexpr size_t kMarkerBytes = 4096;

enum : int {
  kOk = 0,
  kTooSmall = 2,
  kCannotOpen = 4113,
  kMalformed = 4114,
  kNoName = 4119,
  kBadArgument = 4865,
  kNamesNoSize = 8961,
  kNamesTooSmall = 8962,
};

// The unscrambled text of a marker, false when it cannot be read.
bool read_marker(const char *path, std::string *text) {
  // O_NOFOLLOW makes the open fail when the marker itself is a symbolic link.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[kMarkerBytes];
  const size_t got = read_all(fd, buffer, sizeof buffer);
  close(fd);
  UnscrambleBuffer(reinterpret_cast<u8 *>(buffer), got);
  text->assign(buffer, got);
  return true;
}

// The marker's name and number; false without "=" or a hexadecimal number.
bool parse_marker(const std::string &text, std::string *name, unsigned long *number) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  *name = text.substr(0, equals);
  // The digits must run to the very end of the text: "a.zup=12" parses as 0x12, while "a.zup=1G"
  // and "a.zup=" are refused. strtoul alone would accept both.
  const std::string digits = text.substr(equals + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *number = strtoul(digits.c_str(), nullptr, 16);
  return true;
}

std::string waiting_dir(const char *data_dir) {
  std::string dir = data_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "updfiles/tempMirrorPCU";
}

}  // namespace

// The answer is carried by the lowest bit of a random number, so markers with the same answer
// still differ. Agreed clears the bit (0x13 becomes 0x12), not agreed sets it (0x12 becomes 0x13).
// Without a random source, one seeded from the current time is used.
int pcu_marker_write(const char *marker, const char *package_name, bool agreed,
                     UpdateRandom *random) {
  if (!marker || !marker[0] || !package_name) return kCannotOpen;
  UpdateRandom fallback(static_cast<u64>(upd_time_now()));
  unsigned long number = (random ? random : &fallback)->Next();
  if (agreed) {
    number &= ~1UL;
    if (number == 0) number = 2;  // 0 would read as not agreed
  } else {
    number |= 1;
  }
  char text[kMarkerBytes];
  const int n = snprintf(text, sizeof text, "%s=%lX", package_name, number);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return kCannotOpen;
  ScrambleBuffer(reinterpret_cast<u8 *>(text), static_cast<size_t>(n));
  // The text goes to a neighbouring file that is then renamed over the marker, so a reader sees
  // either the old or the new marker, not half of one. A failed write or rename removes the
  // neighbour.
  const std::string temp = std::string(marker) + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return kCannotOpen;
  const bool written = write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  if (!written || rename(temp.c_str(), marker) != 0) {
    unlink(temp.c_str());
    return kCannotOpen;
  }
  return kOk;
}

// Asks only for an "=", not for a valid number, so the name of a marker with a damaged number can
// still be read. When out is null or too small, *size becomes the length with the terminator; on
// success it is the length without it. "qorABCD.zup" gives 12 and then 11.
int pcu_marker_read_name(const char *marker, char *out, size_t *size) {
  if (!size) return kBadArgument;
  std::string text;
  if (!marker || !read_marker(marker, &text)) return kCannotOpen;
  const size_t equals = text.find('=');
  if (text.empty() || equals == std::string::npos) return kMalformed;
  const std::string name = text.substr(0, equals);
  if (!out) {
    *size = name.size() + 1;
    return kBadArgument;
  }
  if (*size <= name.size()) {
    *size = name.size() + 1;
    return kTooSmall;
  }
  memcpy(out, name.c_str(), name.size() + 1);
  *size = name.size();
  return kOk;
}

// An unreadable or malformed marker counts as not agreed. The name is copied out before it is
// compared, so the caller gets it even on a mismatch. A buffer that is too small is left
// untouched.
bool pcu_marker_is_agreed(const char *marker, const char *expected, char *out, size_t size) {
  std::string text, name;
  unsigned long number = 0;
  if (!marker || !read_marker(marker, &text) || !parse_marker(text, &name, &number)) return false;
  if (out && size > name.size()) memcpy(out, name.c_str(), name.size() + 1);
  if (expected && strcasecmp(expected, name.c_str()) != 0) return false;
  return number != 0 && (number & 1) == 0;
}

// Keeps the name already in the marker and replaces only the number, so a marker without a
// readable, non-empty name cannot be agreed to.
int upd_record_agreement(const char *marker) {
  if (!marker || !marker[0]) return kBadArgument;
  char name[kMarkerBytes];
  size_t size = sizeof name;
  if (pcu_marker_read_name(marker, name, &size) != kOk || !name[0]) return kNoName;
  return pcu_marker_write(marker, name, true, nullptr);
}

// Writes the display names back to back, each with its terminator and with no extra one after the
// last. The size is checked before out, so a null out with too small a *size returns
// kNamesTooSmall along with the bytes needed.
int upd_mirror_pcu_names(const char *data_dir, char *out, u64 *size) {
  if (!size) return kNamesNoSize;
  CLocalList packages;
  if (data_dir) upd_list_packages(waiting_dir(data_dir).c_str(), &packages, 0, 0);
  u64 need = 0;
  for (int i = 0; i < packages.Count(); ++i) need += strlen(packages[i].display_name) + 1;
  if (*size < need) {
    *size = need;
    return kNamesTooSmall;
  }
  *size = need;
  if (!out) return kOk;
  for (int i = 0; i < packages.Count(); ++i) {
    const size_t n = strlen(packages[i].display_name) + 1;
    memcpy(out, packages[i].display_name, n);
    out += n;
  }
  return kOk;
}

// Fills one header and then one fixed-size entry per package. A null out is a plain size query and
// succeeds, unlike in upd_mirror_pcu_names.
int upd_mirror_pcu_list(const char *data_dir, void *out, u64 *size) {
  if (!size || !data_dir) return kBadArgument;
  CLocalList packages;
  upd_list_packages(waiting_dir(data_dir).c_str(), &packages, 0, 0);
  const u64 need = sizeof(MirrorPcuListHeader) +
                   sizeof(MirrorPcuEntry) * static_cast<u64>(packages.Count());
  if (!out) {
    *size = need;
    return kOk;
  }
  if (*size < need) {
    *size = need;
    return kTooSmall;
  }
  auto *header = static_cast<MirrorPcuListHeader *>(out);
  header->header_size = sizeof(MirrorPcuListHeader);
  header->count = static_cast<u32>(packages.Count());
  header->entry_offset = sizeof(MirrorPcuListHeader);
  // The entries start right behind the header, which is the offset the header has just announced.
  auto *entries = reinterpret_cast<MirrorPcuEntry *>(header + 1);
  for (int i = 0; i < packages.Count(); ++i) {
    MirrorPcuEntry &entry = entries[i];
    memset(&entry, 0, sizeof entry);
    entry.size = sizeof(MirrorPcuEntry);
    snprintf(entry.display_name, sizeof entry.display_name, "%s", packages[i].display_name);
    snprintf(entry.file, sizeof entry.file, "%s", packages[i].file.c_str());
    const char *slash = strrchr(packages[i].file.c_str(), '/');
    const char *name = slash ? slash + 1 : packages[i].file.c_str();
    // The marker lies beside the package under its full name plus ".inf". It counts only if the
    // name inside matches this package's file name, so a marker copied from another package gives
    // no agreement.
    entry.agreed =
        pcu_marker_is_agreed((std::string(packages[i].file) + ".inf").c_str(), name, nullptr, 0);
  }
  return kOk;
}
