// Files made from and in version files: data sections decoded to files,
// new files under unique random names, and sections cut out in place.
#include "update/client/update_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/base64.h"
#include "platform/ini_file.h"
#include "platform/qor_file.h"
#include "update/client/file_range.h"

namespace {

// Joins the Base64 pieces of an INI section and publishes the decoded bytes as a file, claims new
// files under random names, and cuts a section out of an INI file on disk. Decoding runs from the
// cached INI file through one joined string to a heap buffer, and the output path is touched only
// once the bytes have decoded and passed the bound. The INI cache is shared state: joined_data
// reads it under its lock, and ini_remove_section drops the path's entry after editing the file.
enum : int {
  kOk = 0,
  kCannotOpen = 4113,
  kPastBound = 4114,
  kCannotCreate = 4118,
  kNotBase64 = 4121,
  kNoMemory = 12545,
};

// Bounds the redraws when names are taken: a 16-bit number gives at most 65536 names, so a full
// directory has to end in failure, not an endless loop.
constexpr int kUniqueTries = 32;
// Version files are small; a larger one is not edited in memory.
constexpr i64 kMaxVersionFile = i64{64} << 20;

// The joined values of data0000, data0001, ... until a key is missing.
bool joined_data(const char *section, const char *ver_path, std::string *out) {
  // append can throw while the cache lock is held, so the handler has to unlock too before it
  // reports the failure.
  try {
    IniFileCacheLock();
    IniFile *file = IniFileCacheGet(ver_path);
    for (int i = 0; file && i <= 9999; ++i) {
      char key[16];
      snprintf(key, sizeof key, "data%04d", i);
      const char *value = file->GetValue(section, key);
      if (!value) break;
      out->append(value);
    }
    IniFileCacheUnlock();
    return true;
  } catch (const std::bad_alloc &) {
    IniFileCacheUnlock();
    return false;
  }
}

// Writes data to a temporary file beside path (mode 0644) and renames it
// over path.
bool publish(const char *path, const void *data, size_t length) {
  // The temporary name lies in the target's own directory, so rename stays within one file system
  // and replaces path in one step.
  const std::string temp = std::string(path) + ".XXXXXX";
  std::string name = temp;
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  // mkstemp creates the file with mode 0600; the wider mode is set before the rename makes it
  // visible under path.
  bool ok = fchmod(fd, 0644) == 0;
  const char *p = static_cast<const char *>(data);
  for (size_t left = length; ok && left > 0;) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.c_str(), path) == 0) return true;
  unlink(name.c_str());
  return false;
}

bool random_u16(u16 *out) {
  return getrandom(out, sizeof *out, 0) == static_cast<ssize_t>(sizeof *out);
}

// The directory part of path created; true also when there is none.
bool make_parent(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash || slash == path) return true;
  return upd_make_dirs(std::string(path, static_cast<size_t>(slash - path)).c_str());
}

// True when a line starting at at opens with the bracketed name. The 2 counts both brackets:
// "[two]" at 0 needs 5 bytes. This check comes before the comparison so that neither it nor the
// "]" test reads past the text.
bool header_at(const char *text, size_t at, size_t length, const char *section,
               size_t section_length) {
  if (text[at] != '[' || (at > 0 && text[at - 1] != '\n')) return false;
  if (at + 2 + section_length > length) return false;
  return strncasecmp(text + at + 1, section, section_length) == 0 &&
         text[at + 1 + section_length] == ']';
}

}  // namespace

int ini_data_section_to_file(const char *section, const char *out_path, const char *ver_path) {
  return ini_data_section_to_bounded_file(section, out_path, ver_path, ~u64{0});
}

int ini_data_section_to_bounded_file(const char *section, const char *out_path,
                                     const char *ver_path, u64 max_bytes) {
  if (!section || !out_path || !ver_path) return kCannotCreate;
  std::string text;
  if (!joined_data(section, ver_path, &text)) return kNoMemory;
  size_t need = 0;
  // With no output buffer this call serves only to get the size to allocate.
  Base64Decode(text.data(), text.size(), nullptr, 0, &need);
  u8 *bytes = static_cast<u8 *>(malloc(need ? need : 1));
  if (!bytes) return kNoMemory;
  size_t written = 0;
  // A section without data0000 gives empty text, which skips decoding and ends as an empty file
  // with result 0.
  if (!text.empty() && !Base64Decode(text.data(), text.size(), bytes, need, &written)) {
    free(bytes);
    return kNotBase64;
  }
  // Checked before publish, so a section past the bound leaves an existing out_path as it was.
  if (written > max_bytes) {
    free(bytes);
    return kPastBound;
  }
  const bool ok = publish(out_path, bytes, written);
  free(bytes);
  return ok ? kOk : kCannotCreate;
}

bool CreateUniqueFileFromPattern(const char *pattern, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!pattern) return false;
  for (int i = 0; i < kUniqueTries; ++i) {
    u16 number;
    if (!random_u16(&number)) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = snprintf(out, size, pattern, static_cast<unsigned>(number));
#pragma GCC diagnostic pop
    // snprintf returns the full length without the zero byte, so n equal to size already means a
    // cut name.
    if (n < 0 || static_cast<size_t>(n) >= size) break;
    if (!make_parent(out)) break;
    // O_EXCL makes the existence check and the creation one step: two callers drawing the same
    // number cannot both get the file.
    const int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // Only a taken name is worth another number; other errors end the search.
    if (errno != EEXIST) break;
  }
  out[0] = '\0';
  return false;
}

int ini_remove_section(const char *section, const char *path) {
  if (!section || !path) return kCannotOpen;
  _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_READ_WRITE, QOR_OPEN_EXISTING);
  if (!file) return kCannotOpen;
  const i64 size = qor_file_get_size(file);
  char *text = size >= 0 && size <= kMaxVersionFile
                   ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1))
                   : nullptr;
  i64 got = 0;
  while (text && got < size) {
    const ssize_t n = qor_file_read(file, text + got, static_cast<size_t>(size - got));
    if (n <= 0) break;
    got += n;
  }
  if (!text || got != size) {
    free(text);
    qor_file_close(file);
    return kCannotOpen;
  }
  const size_t length = static_cast<size_t>(size);
  // A longer name is cut here, so it matches a header of exactly its first 61 characters.
  const size_t section_length = strnlen(section, 61);
  size_t start = length;
  for (size_t i = 0; i < length; ++i) {
    if (header_at(text, i, length, section, section_length)) {
      start = i;
      break;
    }
  }
  int rc = kOk;
  if (start < length) {
    // The section runs to the next header line, wherever it lies.
    size_t end = start + 1;
    while (end < length && !(text[end] == '[' && text[end - 1] == '\n')) ++end;
    if (file_remove_range(file, static_cast<i64>(start), static_cast<i64>(end - start)) < 0)
      rc = kCannotOpen;
  }
  free(text);
  if (qor_file_close(file) != 0) rc = kCannotOpen;
  // The cached copy may still hold the section that was just cut, so it is dropped even when the
  // edit failed.
  IniFileCacheRemove(path);
  return rc;
}
