// upd_unpack_ver: the version file arrives as a single-entry archive or as
// plain text; either way it is published at the target through a rename.
#include "update/rar/unpack_ver.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "update/rar/rar_internal.h"
#include "update/rar/rar_reader.h"

namespace {

// Turns a downloaded file into the target by way of a temporary file and a rename. upd_unpack_ver
// looks at the first four bytes when asked to and sends the open file to copy_plain or extract,
// which check the size bound before they create a Publication. Publication owns the temporary
// file: Create must succeed before Publish, and leaving early at any point makes the destructor
// clean up.
constexpr size_t kCopyChunk = 65536;

// A temporary file beside the target, publishable at mode 0644.
class Publication {
 public:
  explicit Publication(const char *target) : target_(target) {}
  // temp_ is set only between Create and a successful rename, so an abandoned file is removed and
  // a published one is left alone.
  ~Publication() {
    if (file_) qor_file_close(file_);
    if (!temp_.empty()) unlink(temp_.c_str());
  }

  _qor_file_t_ *Create() {
    const size_t slash = target_.rfind('/');
    // The target's own directory, so the rename need not cross file systems: "a.ver" gives ".",
    // "/a.ver" gives "/", "x/y/a.ver" gives "x/y".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (qor_dir_create(&dir[0]) != 0) return nullptr;
    std::string path(target_.size() + 16, '\0');
    file_ = qor_file_create_temp(name.c_str(), &path[0], path.size(), dir.c_str());
    if (!file_) return nullptr;
    // Assigned through c_str() to drop the unused zero bytes of the buffer.
    temp_.assign(path.c_str());
    if (fchmod(qor_file_get_fd(file_), 0644) != 0) return nullptr;
    return file_;
  }

  bool Publish() {
    // The data is forced to disk before the rename, so the target name does not come to stand for
    // contents that are not stored yet.
    const bool flushed = qor_file_flush(file_) == 0 && fsync(qor_file_get_fd(file_)) == 0;
    const bool closed = qor_file_close(file_) == 0;
    // Cleared even when the close failed, so the destructor does not close it again.
    file_ = nullptr;
    if (!flushed || !closed) return false;
    if (qor_file_rename(temp_.c_str(), nullptr, target_.c_str(), nullptr, QOR_RENAME_REPLACE) != 0)
      return false;
    temp_.clear();
    return true;
  }

 private:
  std::string target_;
  std::string temp_;
  _qor_file_t_ *file_ = nullptr;
};

// A plain version file is held to the bound of an archive's entry: one
// past it is refused before anything is written.
bool copy_plain(_qor_file_t_ *source, const char *to) {
  struct stat st;
  if (fstat(qor_file_get_fd(source), &st) != 0 ||
      static_cast<u64>(st.st_size) > kUpdMaxUnpackedSize)
    return false;
  // The magic check has already moved the read position.
  if (qor_file_seek(source, 0, 0) != 0) return false;
  Publication out(to);
  _qor_file_t_ *target = out.Create();
  if (!target) return false;
  u8 buffer[kCopyChunk];
  u64 copied = 0;
  for (;;) {
    const ssize_t n = qor_file_read(source, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    // A file that grows meanwhile stops at the bound all the same.
    copied += static_cast<u64>(n);
    if (copied > kUpdMaxUnpackedSize) return false;
    if (qor_file_write(target, buffer, static_cast<size_t>(n)) != n) return false;
  }
  return out.Publish();
}

bool extract(_qor_file_t_ *source, const char *to, const char *entry) {
  com_data *rar = nullptr;
  if (rar_archive_open(source, &rar) != RAR_OK) return false;
  char name[kRarMaxName + 2];
  bool found = false;
  // A solid archive decodes every entry up to the wanted one.
  u64 to_decode = 0;
  while (!found) {
    if (rar_next_entry(rar, name, sizeof name) != RAR_OK) break;
    found = !entry || strcasecmp(name, entry) == 0;
    const u64 size = rar_current_entry(rar)->unpacked_size;
    // With entries of 30 and 40 MiB and the second one wanted, a solid archive counts 70 MiB and
    // is refused at 64, while a plain one counts 40 and passes.
    to_decode = rar_archive_is_solid(rar) ? to_decode + size : size;
  }
  bool ok = false;
  if (found && to_decode <= kUpdMaxUnpackedSize) {
    Publication out(to);
    _qor_file_t_ *target = out.Create();
    // Publish is reached only after a complete extraction; otherwise the old target stays.
    ok = target && rar_extract_entry(rar, target) == RAR_OK && out.Publish();
  }
  rar_archive_close(rar);
  return ok;
}

}  // namespace

bool upd_unpack_ver(const char *archive, const char *to, const char *entry, int check_magic) {
  _qor_file_t_ *source = qor_file_open(archive, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!source) return false;
  bool ok = false;
  if (check_magic) {
    char magic[4];
    size_t have = 0;
    ssize_t n = 1;
    // A read may return fewer bytes than asked for, so it repeats until four are there, the file
    // ends (n is 0) or an error occurs. A file under four bytes is then treated as plain.
    while (have < sizeof magic && (n = qor_file_read(source, magic + have, sizeof magic - have)) > 0)
      have += static_cast<size_t>(n);
    if (n < 0) {
      qor_file_close(source);
      return false;
    }
    if (have < sizeof magic || memcmp(magic, "Rar!", 4) != 0) {
      ok = copy_plain(source, to);
      qor_file_close(source);
      return ok;
    }
    if (qor_file_seek(source, 0, 0) != 0) {
      qor_file_close(source);
      return false;
    }
  }
  ok = extract(source, to, entry);
  qor_file_close(source);
  return ok;
}

bool upd_ver_size_fits(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<u64>(st.st_size) <= kUpdMaxUnpackedSize;
}
