// Writing, copying and checking package-id files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// Succeeds only when a single read fills all n bytes; a short read or a failed close counts as
// failure.
bool read_random(u8 *out, size_t n) {
  const int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read(fd, out, n) == static_cast<ssize_t>(n);
  return close(fd) == 0 && ok;
}

}  // namespace

// Returns 0 when the record went out, 1 when standard output failed, and 2 when no random bytes
// were had; nothing is written in that last case.
int pkgid_write(const char *code, u32 word1, u32 word2, u32 build, const char *text1, u32 word3,
                const char *text2, u32 flagword) {
  // The struct goes out as raw bytes, so it starts zeroed: fields not set below are written as
  // zeros.
  package_id_record rec{};
  memcpy(rec.magic, pkgid_magic, sizeof rec.magic);
  StrCopy(rec.product_code, sizeof rec.product_code, code);
  rec.created = static_cast<u64>(time(nullptr));
  rec.package_word1 = word1;
  rec.package_word2 = word2;
  rec.format_version = PKGID_FORMAT_VERSION;
  rec.build = build;
  StrCopy(rec.package_text1, sizeof rec.package_text1, text1);
  rec.package_word3 = word3;
  StrCopy(rec.package_text2, sizeof rec.package_text2, text2);
  rec.flag_word = flagword;
  if (!read_random(rec.random, sizeof rec.random)) return 2;
  // A record only buffered is not written yet.
  return fwrite(&rec, sizeof rec, 1, stdout) == 1 && fflush(stdout) == 0 ? 0 : 1;
}

int pkgid_copy(const install_dirs *dirs, const char *fallback, const char *dest) {
  char first[1024], second[1024];
  const char *source = fallback;
  if (dirs) {
    StrPrintf(first, sizeof first, "%s/info/pkgid", dirs->slot[INSTALL_DIR_EETC]);
    StrPrintf(second, sizeof second, "%s/info/pkgid2", dirs->slot[INSTALL_DIR_EETC]);
    // The installed pkgid counts only when pkgid2 exists too; with one of them absent the fallback
    // stays the source.
    if (access(first, F_OK) == 0 && access(second, F_OK) == 0) source = first;
  }
  if (!source) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  return qor_file_copy(source, nullptr, dest, nullptr, QOR_COPY_REPLACE);
}

int pkgid3_matches(const char *dir, int a, int b) {
  if (!dir) return 0;
  char path[1024];
  StrPrintf(path, sizeof path, "%s/info/pkgid3", dir);
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  int x, y;
  // The count is tested first, so x and y are compared only once both were parsed. Text after the
  // second number is ignored.
  const bool match = fscanf(f, "%d%d", &x, &y) == 2 && x == a && y == b;
  fclose(f);
  return match;
}
