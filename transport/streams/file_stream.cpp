// CFileStream: a stream over a qor_ layer file. The last known position
// answers seeks to it without a system call; scrambled writes go through a
// work buffer so that the caller's bytes are never changed.
#include "transport/streams/file_stream.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"
#include "transport/streams/scramble.h"

namespace {

// Adapts a file-layer handle to the stream interface, over either a given name or a temporary file
// made here. Init records the flags that Open and Close act on; Open gets the handle from the
// temporary file's descriptor or by name. Reads, writes and seeks share one cached position that
// has to match the handle's own, so a failed transfer puts both back. Close ends the handle but
// keeps the name and options, so the stream can be opened again, and Delete and Rename close first
// and then work on the path.
constexpr size_t kWorkSize = 65536;
constexpr char kTempPrefix[] = "QOR";
constexpr size_t kMaxTempPath = 4096;
constexpr u32 kDeleteAttributes = 32;

// Mode bits handed on to the file layer's access word (no effect here).
struct PassBit {
  u32 mode;
  u32 access;
};
constexpr PassBit kPassBits[] = {
    {0x1000, 0x200000}, {0x2000, 0x80000},   {0x4000, 0x20000},
    {0x8000, 0x100000}, {0x100000, 0x40000},
};

u32 access_of(u32 mode) {
  u32 access = (mode & STREAM_MODE_READ ? u32{QOR_ACCESS_READ} : 0) |
               (mode & STREAM_MODE_WRITE ? u32{QOR_ACCESS_WRITE} : 0);
  for (const PassBit &bit : kPassBits) {
    if (mode & bit.mode) access |= bit.access;
  }
  return access;
}

u32 disposition_of(u32 mode) {
  // Create-new wins when both creation bits are set; with neither, the file must already exist.
  if (mode & STREAM_MODE_CREATE_NEW) return QOR_CREATE_NEW;
  if (mode & STREAM_MODE_CREATE_ALWAYS) return QOR_CREATE_ALWAYS;
  return QOR_OPEN_EXISTING;
}

// Repositions after a failed transfer without losing its last error.
void seek_keeping_error(_qor_file_t_ *file, i64 position) {
  // Has to live across the seek, which could otherwise overwrite the error the caller is about to
  // report.
  QorKeepLastError keep;
  qor_file_seek(file, position, 0);
}

}  // namespace

CFileStream::~CFileStream() {
  Close();
  // A temporary file that was made but never opened still has its descriptor here; Close does not
  // touch it.
  if (made_fd_ >= 0) close(made_fd_);
}

int CFileStream::Init(const char *name, const param_list *options, u32 flags) {
  if (name) {
    const int rc = SetNameAndOptions(name, options);
    if (rc != STREAM_OK) return rc;
    // For a named file the encoded-name option decides about scrambling; the scrambled flag counts
    // only when Init makes a temporary file.
    scrambled_ = ParamListHas(options_, PARAM_TAG_ENCODED_NAME) != 0;
  } else {
    const bool scrambled = (flags & STREAM_INIT_SCRAMBLED) != 0;
    return InitTemporary(kTempPrefix, scrambled ? QOR_FILENAME_ATTR_ENCODED : nullptr, flags);
  }
  note_streams_ = (flags & STREAM_INIT_NOTE_STREAMS) != 0;
  keep_atime_ = (flags & STREAM_INIT_KEEP_ATIME) != 0;
  no_atime_ = (flags & STREAM_INIT_NO_ATIME) != 0;
  return Open(flags);
}

int CFileStream::InitTemporary(const char *prefix, const param_list *options, u32 flags) {
  char path[kMaxTempPath];
  const int fd = qor_mkstemp_path(prefix, path, sizeof path, nullptr);
  if (fd < 0) return STREAM_E_TEMP_FILE;
  const int rc = SetNameAndOptions(path, options);
  // The file already exists on disk at this point, so failing to store its name has to close and
  // delete it.
  if (rc != STREAM_OK) {
    close(fd);
    qor_file_delete(path, nullptr);
    return rc;
  }
  scrambled_ = ParamListHas(options_, PARAM_TAG_ENCODED_NAME) != 0;
  // A repeated call would otherwise leak the descriptor of an earlier temporary file that was
  // never opened.
  if (made_fd_ >= 0) close(made_fd_);
  made_fd_ = fd;
  note_streams_ = (flags & STREAM_INIT_NOTE_STREAMS) != 0;
  keep_atime_ = (flags & STREAM_INIT_KEEP_ATIME) != 0;
  no_atime_ = (flags & STREAM_INIT_NO_ATIME) != 0;
  return Open(flags);
}

int CFileStream::Open(u32 mode) {
  if (file_) return STREAM_E_ALREADY_OPEN;
  // A mode without any open bit only resets the position and reports success, which is how Init
  // with flags 0 merely names the stream.
  if (!(mode & STREAM_MODE_OPEN_BITS)) {
    position_ = 0;
    return STREAM_OK;
  }
  if (!name_) return STREAM_E_ACCESS_DENIED;
  _qor_file_t_ *file = nullptr;
  if (made_fd_ >= 0) {
    // The temporary file made is empty, open for reading and writing.
    file = qor_file_fdopen(made_fd_, "r+");
    // Forgotten after its one use, so the destructor does not close it again and later opens go by
    // name.
    made_fd_ = -1;
  } else {
    file = qor_file_open(name_, options_, access_of(mode), disposition_of(mode));
  }
  if (!file) return stream_result_from_lasterr();
  if (keep_atime_ || no_atime_) {
    const int fd = qor_file_get_fd(file);
    if (fd >= 0) qor_fd_set_noatime(fd);
    // Without saved times Close would have nothing valid to write back, so the request is dropped.
    if (keep_atime_ && (fd < 0 || qor_fd_get_times(fd, &saved_times_) != 0)) keep_atime_ = false;
  }
  if (note_streams_) has_streams_ = qor_file_has_streams(file);
  file_ = file;
  position_ = 0;
  return STREAM_OK;
}

// Starts from the file's current times and replaces only the access time, so a modification made
// while the stream was open keeps its timestamp. Nothing is written when the access time has not
// moved.
void CFileStream::RestoreAccessTime() {
  const int fd = qor_file_get_fd(file_);
  qor_times now;
  if (fd < 0 || qor_fd_get_times(fd, &now) != 0) return;
  if (now.atime_sec == saved_times_.atime_sec && now.atime_nsec == saved_times_.atime_nsec) return;
  qor_times back = now;
  back.atime_sec = saved_times_.atime_sec;
  back.atime_nsec = saved_times_.atime_nsec;
  qor_set_times(fd, nullptr, &back);
}

int CFileStream::Close() {
  int rc = STREAM_OK;
  if (file_) {
    // Must come before the close, because the times are set through the file's descriptor.
    if (keep_atime_) RestoreAccessTime();
    if (qor_file_close(file_) != 0) rc = stream_result_from_lasterr();
    file_ = nullptr;
  }
  free(work_);
  work_ = nullptr;
  return rc;
}

int CFileStream::Flush() {
  if (!file_) return STREAM_OK;
  return qor_file_flush(file_) == 0 ? STREAM_OK : stream_result_from_lasterr();
}

i64 CFileStream::Read(i64 offset, void *buf, u64 len) {
  // Taken before the seek, so a failed read at another offset returns to where the caller was, not
  // to that offset.
  const i64 before = position_;
  if (offset != -1 && Seek(offset, 0) < 0) return -1;
  if (!file_) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  const ssize_t n = qor_file_read(file_, buf, len);
  // Bytes are unscrambled in place in the caller's buffer; converting fewer than were read counts
  // as a failed read.
  if (n < 0 || (scrambled_ && n > 0 &&
                UnscrambleBuffer(static_cast<u8 *>(buf), static_cast<size_t>(n)) !=
                    static_cast<size_t>(n))) {
    position_ = before;
    seek_keeping_error(file_, before);
    return -1;
  }
  position_ += n;
  return n;
}

// Copies the data piece by piece into the work buffer, scrambles it there and writes it: 150000
// bytes go out as 65536, 65536 and 18928. A short write ends the loop and the bytes so far are
// returned. An error gives -1 even after earlier pieces, and Write then puts the position back.
i64 CFileStream::WriteScrambled(const void *data, u64 len) {
  if (!work_) {
    work_ = static_cast<u8 *>(malloc(kWorkSize));
    if (!work_) {
      qor_lasterr_set_code(QOR_E_NOMEM);
      return -1;
    }
  }
  u64 total = 0;
  while (total < len) {
    const size_t piece = len - total < kWorkSize ? static_cast<size_t>(len - total) : kWorkSize;
    memcpy(work_, static_cast<const u8 *>(data) + total, piece);
    ScrambleBuffer(work_, piece);
    const ssize_t n = qor_file_write(file_, work_, piece);
    if (n < 0) return -1;
    total += static_cast<u64>(n);
    if (static_cast<size_t>(n) < piece) break;
  }
  return static_cast<i64>(total);
}

i64 CFileStream::Write(i64 offset, const void *data, u64 len) {
  const i64 before = position_;
  if (offset != -1 && Seek(offset, 0) < 0) return -1;
  if (!file_) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  // Handled before any transfer, so data may be null here; at position 10 a 100-byte file is cut
  // to 10 bytes.
  if (len == 0) return qor_file_truncate(file_, static_cast<u64>(position_)) == 0 ? 0 : -1;
  const i64 n = scrambled_ ? WriteScrambled(data, len) : qor_file_write(file_, data, len);
  if (n < 0) {
    position_ = before;
    seek_keeping_error(file_, before);
    return -1;
  }
  position_ += n;
  return n;
}

i64 CFileStream::Seek(i64 offset, int whence) {
  if (!file_ || whence < 0 || whence > 2) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  // Only an absolute seek to the cached position or a relative one by 0 is answered here; a seek
  // from the end depends on the file's size and goes to the layer.
  if ((whence == 0 && offset == position_) || (whence == 1 && offset == 0)) return position_;
  const i64 at = qor_file_seek(file_, offset, whence);
  if (at >= 0) position_ = at;
  return at;
}

i64 CFileStream::GetSize() {
  if (file_) return qor_file_get_size(file_);
  i64 size = -1;
  if (!name_ || qor_path_get_info(name_, options_, nullptr, &size, nullptr) != 0) return -1;
  return size;
}

int CFileStream::QueryState(u64 s1, u64 s2, u64 s3, u64 s4, int *out) {
  // The return value says whether the query was answered, the answer itself goes to out. It stays
  // 0 unless Init was given STREAM_INIT_NOTE_STREAMS.
  if (s1 || s2 || s3 || s4) return 0;
  if (out) *out = has_streams_ ? 1 : 0;
  return 1;
}

int CFileStream::GetMetadata(void *dst, u64 *len) {
  if (!len) return STREAM_E_INVALID_ARG;
  qor_unix_attrs attrs;
  size_t size = sizeof attrs;
  const bool fetched = file_
                           ? qor_file_get_unix_attrs(file_, &attrs, &size) == 0
                           : name_ && qor_path_get_unix_attrs(name_, options_, &attrs, &size) == 0;
  StreamMetadataOut out;
  // Attributes that cannot be fetched are no error: the result is then an empty list of length 0.
  if (fetched && size > 0) out.Add(STREAM_META_UNIX_ATTRS, &attrs, static_cast<u32>(size));
  return out.Finish(dst, len);
}

int CFileStream::SetMetadata(const void *records, u64 len) {
  if (!records) return STREAM_E_INVALID_ARG;
  stream_metadata_walk(records, len, [this](u32 tag, const u8 *payload, u32 size) -> int {
    if (tag != STREAM_META_UNIX_ATTRS) return 0;
    qor_unix_attrs attrs{};
    memcpy(&attrs, payload, size < sizeof attrs ? size : sizeof attrs);
    if (file_)
      qor_file_set_unix_attrs(file_, &attrs, size);
    else if (name_)
      qor_path_set_unix_attrs(name_, options_, &attrs, size);
    return 0;
  });
  return STREAM_OK;
}

int CFileStream::GetAttributes(int *out) {
  if (!out) return 1;
  u32 flags = 0;
  const bool known =
      file_ ? qor_file_get_info(file_, nullptr, nullptr, &flags) == 0
            : name_ && qor_path_get_info(name_, options_, nullptr, nullptr, &flags) == 0;
  if (!known) return 0;
  *out = static_cast<int>(flags);
  return 1;
}

int CFileStream::SetAttributes(u32 attributes) {
  // Attributes are set through the path only, so an open stream refuses.
  if (file_ || !name_) return 0;
  return qor_path_set_attributes(name_, options_, attributes) == 0 ? 1 : 0;
}

int CFileStream::Exists() {
  if (!name_) return 0;
  qor_glob *listing = qor_glob_open(name_);
  if (!listing) return 0;
  qor_glob_close(listing);
  return 1;
}

int CFileStream::Remove() {
  if (!name_) {
    qor_lasterr_set_code(QOR_E_ACCESS_DENIED);
    return -1;
  }
  return qor_file_delete(name_, options_) == 0 ? 0 : -1;
}

int CFileStream::Delete(u32) {
  Close();
  if (name_) qor_path_set_attributes(name_, options_, kDeleteAttributes);
  if (Remove() == 0) return STREAM_OK;
  const int rc = stream_result_from_lasterr();
  return rc == STREAM_E_NOT_FOUND || rc == STREAM_E_PATH_NOT_FOUND ? STREAM_OK : rc;
}

int CFileStream::Rename(const char *new_name, const param_list *new_options, u32 flags) {
  if (!new_name) return STREAM_E_INVALID_ARG;
  if (!name_) return STREAM_E_ACCESS_DENIED;
  Close();
  // Both copies are made before the rename, so running out of memory cannot leave the file under a
  // name the stream does not hold.
  char *name = StrDup(new_name);
  param_list *options = nullptr;
  // A list no bigger than a single entry is not taken over, and the stream keeps its present
  // options.
  const bool take_options = new_options && ParamListSize(new_options) > sizeof(param_list);
  if (!name || (take_options && !(options = stream_options_copy(new_options)))) {
    free(name);
    return STREAM_E_NO_MEMORY;
  }
  if (qor_file_rename(name_, options_, new_name, new_options, flags & QOR_RENAME_REPLACE) != 0) {
    free(name);
    free(options);
    return stream_result_from_lasterr();
  }
  free(name_);
  name_ = name;
  if (take_options) {
    free(options_);
    options_ = options;
  }
  return STREAM_OK;
}
