// The upload share stream (see zal_smb_stream.h).
#include "daemon/quarantine/zal_smb_stream.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/quarantine/cifs_mount.h"
#include "platform/qor_time.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kMaxArchivePassword = 127;

// The writes go through a volatile pointer so that the compiler cannot drop them as dead stores
// before the free. The pointer is nulled, which lets Clear run repeatedly.
void free_secret(char *&text) {
  if (!text) return;
  for (char *p = text; *p; ++p) *static_cast<volatile char *>(p) = 0;
  free(text);
  text = nullptr;
}

void free_text(char *&text) {
  free(text);
  text = nullptr;
}

// The text after leading slashes up to the next slash; rest: what follows
// that slash, or null when there is none.
std::string component(const char *text, const char **rest) {
  while (*text == '/') ++text;
  // For "srv/share/in" this returns "srv" and rest is "share/in". For "srv" rest is null, and for
  // "srv/" it is an empty text.
  const char *end = strchr(text, '/');
  *rest = end ? end + 1 : nullptr;
  return end ? std::string(text, end) : std::string(text);
}

// A ".." component would leave the mount point or the named directory.
bool climbs(const std::string &path) {
  // Only a whole component counts: "a/../b" climbs, "..a/b" does not. The last component sets end
  // to the size, so start moves past it and the loop ends.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// The terminator needs room too: a size of 8 takes at most 7 characters. When the text does not
// fit, out is left untouched.
bool bounded(char *out, size_t size, const std::string &text) {
  if (text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

CZalSmbStream::CZalSmbStream() = default;

// Clear closes the file without writing the central directory, so an archive is complete only if
// Close was called before destruction.
CZalSmbStream::~CZalSmbStream() { Clear(); }

// The argument and buffer checks come before Clear, so a failure there keeps an earlier target. An
// error in the url is found after Clear and leaves the stream without a target.
int CZalSmbStream::SetTarget(const UploadTarget *t, char *out, size_t size) {
  if (!out || !t) return STREAM_E_INVALID_ARG;
  if (!t->url || strlen(t->url) <= 2) return STREAM_E_INVALID_ARG;
  if (!t->object_hash || !*t->object_hash) return STREAM_E_INVALID_ARG;
  if (t->password && !t->user) return STREAM_E_INVALID_ARG;
  if (t->archive_password && strlen(t->archive_password) > kMaxArchivePassword)
    return STREAM_E_INVALID_ARG;
  if (t->size == 0) return STREAM_E_INVALID_ARG;
  if (size > 0) out[0] = '\0';
  if (size < strlen(t->url) + strlen(t->object_hash) + 6) return STREAM_E_BUFFER_TOO_SMALL;
  Clear();

  std::string server, share, directory;
  bool has_directory = false;
  if (strncasecmp(t->url, "smb://", 6) == 0) {
    const char *rest = nullptr;
    server = component(t->url + 6, &rest);
    if (server.empty() || !rest) return STREAM_E_INVALID_ARG;
    share = component(rest, &rest);
    if (share.empty()) return STREAM_E_INVALID_ARG;
    if (rest && *rest) {
      directory = rest;
      has_directory = true;
    }
    kind_ = kShare;
  } else if (strncasecmp(t->url, "file://", 7) == 0) {
    directory = t->url + 6;
    has_directory = true;
    kind_ = kDirectory;
  } else {
    return STREAM_E_INVALID_ARG;
  }
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (climbs(directory)) {
    kind_ = kNone;
    return STREAM_E_INVALID_ARG;
  }

  size_ = t->size;
  crc32_ = t->crc32;
  // The chain stops at the first failed allocation. Clear has nulled the members before, so
  // calling it again frees just those that were set.
  const bool copied = (kind_ != kShare || ((server_ = strdup(server.c_str())) &&
                                           (share_ = strdup(share.c_str())))) &&
                      (!has_directory || (directory_ = strdup(directory.c_str()))) &&
                      (!t->user || (user_ = strdup(t->user))) &&
                      (!t->password || (password_ = strdup(t->password))) &&
                      (file_name_ = static_cast<char *>(calloc(1, kPathSize)));
  if (!copied) {
    Clear();
    return STREAM_E_NO_MEMORY;
  }
  snprintf(file_name_, kPathSize, "%s.zip", t->object_hash);
  SetPassword(t->archive_password ? t->archive_password : "");

  std::string reported = kind_ == kShare ? "//" + server + "/" + share + "/" : "//" + directory + "/";
  if (kind_ == kShare && directory_) reported += directory + "/";
  // Only the part before the file name is converted: "//srv/share/in/" becomes "\\srv\share\in\"
  // and the archive's name follows unchanged.
  for (char &c : reported)
    if (c == '/') c = '\\';
  reported += file_name_;
  bounded(out, size, reported);
  return 0;
}

// For a share the result is useful only after Open has mounted it, as mount_point_ is filled by
// cifs_mount. False means the path does not fit.
bool CZalSmbStream::LocalPath(char *out, size_t size) const {
  std::string path = kind_ == kShare ? std::string(mount_point_) + "/" : "//" + std::string(directory_) + "/";
  if (kind_ == kShare && directory_) path += std::string(directory_) + "/";
  return bounded(out, size, path + file_name_);
}

// The entry inside the archive is named without ".zip": "ab.zip" gives 2. Both headers and both
// name writes use this length, so they must agree.
size_t CZalSmbStream::EntryNameLength() const {
  const char *dot = strrchr(file_name_, '.');
  return dot ? static_cast<size_t>(dot - file_name_) : strlen(file_name_);
}

int CZalSmbStream::Open(u32) {
  if (kind_ == kNone) return STREAM_E_FAILED;
  if (kind_ == kShare && !ready_) {
    // A failed mount also drops the target, so SetTarget is needed before another Open. ready_ is
    // still false here, which keeps Clear from unmounting.
    const int mounted = cifs_mount(server_, share_, user_, password_, mount_point_, sizeof mount_point_);
    if (mounted != 0) {
      Clear();
      return mounted;
    }
  }
  // Set before the file is opened, so that a failure below makes Clear unmount the share again.
  ready_ = true;
  char path[kPathSize];
  int fd = -1;
  // Never through a link planted at the archive's name.
  if (LocalPath(path, sizeof path))
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) file_ = qor_file_fdopen(fd, "w");
  if (!file_ || WriteLocalHeader() != 0) {
    Clear();
    return STREAM_E_FAILED;
  }
  return 0;
}

int CZalSmbStream::WriteLocalHeader() {
  const bool sealed = Encrypting();
  fields_ = ZipEntryFields{};
  zip_dos_time(qor_time(), &fields_.dos_time, &fields_.dos_date);
  // Bit 0 marks an encrypted entry and method 0 stored data. The compressed size is therefore the
  // plain size plus, when encrypted, the encryption header. Size and CRC are those given to
  // SetTarget, as the header is written before any data.
  fields_.flags = sealed ? 1 : 0;
  fields_.method = 0;
  fields_.crc32 = crc32_;
  fields_.uncompressed_size = size_;
  fields_.compressed_size = size_ + (sealed ? kZipEncryptionHeaderSize : 0);
  const i64 at = qor_file_seek(file_, 0, 0);
  if (at != 0) return ZIP_E_SEEK;
  local_header_offset_ = 0;
  u8 header[kZipLocalHeaderSize];
  const u16 name_length = static_cast<u16>(EntryNameLength());
  zip_put_local_header(header, fields_, name_length);
  if (qor_file_write(file_, header, sizeof header) != sizeof header ||
      qor_file_write(file_, file_name_, name_length) != name_length)
    return UPLOAD_E_SHORT_WRITE;
  // The encryption header goes between the entry's name and its data.
  if (sealed) {
    u8 sealed_header[kZipEncryptionHeaderSize];
    if (!MakeEncryptionHeader(crc32_, sealed_header) ||
        qor_file_write(file_, sealed_header, sizeof sealed_header) != sizeof sealed_header)
      return STREAM_E_FAILED;
  }
  return 0;
}

// The offset argument is ignored and data goes to the file's current position, so blocks must
// arrive in order. Any failure past the first check clears the stream, and later writes then
// return -1.
i64 CZalSmbStream::Write(i64, const void *data, u64 len) {
  if (!ready_ || !file_) return -1;
  if (len > 0xFFFFFFFFu) {
    Clear();
    return -1;
  }
  if (scratch_capacity_ < len) {
    // If realloc fails the old block remains owned by scratch_, and Clear releases it.
    u8 *grown = static_cast<u8 *>(realloc(scratch_, len));
    if (!grown) {
      Clear();
      return -1;
    }
    scratch_ = grown;
    scratch_capacity_ = static_cast<u32>(len);
  }
  if (len == 0) return 0;
  // Encryption works in place, so it is done on a copy; the caller's data is const.
  memcpy(scratch_, data, len);
  EncryptBuffer(scratch_, len);
  if (qor_file_write(file_, scratch_, len) != static_cast<ssize_t>(len)) {
    Clear();
    return -1;
  }
  return static_cast<i64>(len);
}

int CZalSmbStream::FinishArchive() {
  if (!file_) return STREAM_E_FAILED;
  // The position after the last data byte is where the central directory will start. It must fit
  // the 32-bit offset field of the end record.
  const i64 central = qor_file_seek(file_, 0, 1);
  if (central < 0) return ZIP_E_SEEK;
  if (central > 0xFFFFFFFFll) return ZIP_E_TOO_LARGE;
  const u16 name_length = static_cast<u16>(EntryNameLength());
  u8 header[kZipCentralHeaderSize];
  zip_put_local_header(header, fields_, name_length);
  // Only the fixed part of the local header is rewritten. The name and data behind it stay as they
  // are, and the position then returns to the end for the central directory.
  if (qor_file_seek(file_, static_cast<i64>(local_header_offset_), 0) !=
      static_cast<i64>(local_header_offset_))
    return ZIP_E_SEEK;
  if (qor_file_write(file_, header, kZipLocalHeaderSize) != kZipLocalHeaderSize)
    return UPLOAD_E_SHORT_WRITE;
  if (qor_file_seek(file_, central, 0) != central) return ZIP_E_SEEK;
  zip_put_central_header(header, fields_, name_length, static_cast<u32>(local_header_offset_));
  u8 end[kZipEndRecordSize];
  // The archive has one entry, so the central directory's size is one header plus the name.
  zip_put_end_record(end, static_cast<u32>(kZipCentralHeaderSize + name_length), static_cast<u32>(central));
  if (qor_file_write(file_, header, sizeof header) != sizeof header ||
      qor_file_write(file_, file_name_, name_length) != name_length ||
      qor_file_write(file_, end, sizeof end) != sizeof end || qor_file_flush(file_) != 0)
    return UPLOAD_E_SHORT_WRITE;
  return 0;
}

int CZalSmbStream::Close() {
  int result = FinishArchive();
  // The file is closed even if finishing failed, and the earlier error is the one returned. file_
  // is nulled before Clear so that it is not closed twice.
  if (file_ && qor_file_close(file_) != 0 && result == 0) result = UPLOAD_E_SHORT_WRITE;
  file_ = nullptr;
  Clear();
  return result;
}

void CZalSmbStream::Unmount() {
  if (ready_ && kind_ == kShare && cifs_umount(mount_point_) == 0 && mount_point_[0]) ready_ = false;
  if (kind_ != kShare) ready_ = false;
}

void CZalSmbStream::Clear() {
  // The file is closed before unmounting, since an open file would keep the mount busy. Unmount
  // reads kind_ and mount_point_, so these are reset last.
  if (file_) qor_file_close(file_);
  file_ = nullptr;
  Unmount();
  ClearPassword();
  fields_ = ZipEntryFields{};
  local_header_offset_ = 0;
  if (scratch_) memset(scratch_, 0, scratch_capacity_);
  free(scratch_);
  scratch_ = nullptr;
  scratch_capacity_ = 0;
  free_secret(user_);
  free_secret(password_);
  free_text(server_);
  free_text(share_);
  free_text(directory_);
  free_text(file_name_);
  kind_ = kNone;
  memset(mount_point_, 0, sizeof mount_point_);
}
