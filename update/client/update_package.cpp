// Reading update packages: the header and payload found by their markers,
// the payload's length and CRC, and the maker's signature over the package.
#include "update/client/update_package.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ini_file.h"
#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "platform/str.h"
#include "platform/types.h"
#include "transport/signed/root_key.h"
#include "transport/signed/verify_signed.h"
#include "transport/streams/input_stream.h"

namespace {

constexpr size_t kHeaderOnlyBytes = 65536;

const char kHeaderTag[] = "[update_info]";
constexpr size_t kHeaderTagLength = sizeof kHeaderTag - 1;  // 13
// The data marker with its zero byte: 17 bytes, the payload follows.
const char kDataMarker[] = "[update_data]\r\n\x1a";
constexpr size_t kDataMarkerLength = sizeof kDataMarker;  // 17

enum : int {
  kOk = 0,
  kCannotOpen = 4113,
  kNotPackage = 4114,
  kReadError = 4115,
  kNoSize = 4116,
  kNoTempFile = 4117,
  kCannotCreate = 4118,
  kWriteError = 4119,
  kBadSignature = 4353,
  kNoMemory = 12545,
};

bool matches_ignoring_case(const u8 *at, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    u8 a = at[i], b = static_cast<u8>(text[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<u8>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<u8>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// First position from start, before limit, where text begins; -1 when none.
i64 find_marker(const u8 *data, size_t start, i64 limit, const char *text, size_t length) {
  for (i64 i = static_cast<i64>(start); i < limit; ++i) {
    const void *at = memchr(data + i, '[', static_cast<size_t>(limit - i));
    if (!at) return -1;
    i = static_cast<const u8 *>(at) - data;
    if (matches_ignoring_case(data + i, text, length)) return i;
  }
  return -1;
}

// A header value as the 32-bit number written in decimal (signed or not).
u32 header_number(const char *path, const char *key, u32 deflt) {
  char text[32] = "";
  if (IniGetString("update_info", key, "", text, sizeof text, path) == 0) return deflt;
  return static_cast<u32>(strtoll(text, nullptr, 10));
}

// Verifies the signed message in data against the root key under the update
// signer name; window_* receive where the signed content lies.
int update_package_verify(const u8 *data, size_t size, u64 *window_offset, u64 *window_length) {
  MemoryInputStream source;
  if (source.SetBuffer(data, size, 0) != 0) return SIGNED_E_READ;
  BinaryInputStream reader;
  reader.SetInputStream(&source);
  return verify_signed_data(&reader, 0, signed_root_keys(), nullptr, nullptr, signer_name_update(),
                            nullptr, window_offset, window_length, nullptr, nullptr);
}

// The package's bytes. Large buffers are mapped and marked for huge pages:
// faulting a whole package in 4 KiB pages costs more than reading it.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(const PackageBuffer &) = delete;
  PackageBuffer &operator=(const PackageBuffer &) = delete;
  ~PackageBuffer() {
    if (mapped_)
      munmap(data_, size_);
    else
      free(data_);
  }
  bool Allocate(size_t size) {
    size_ = size ? size : 1;
    if (size_ < kHugePage) {
      data_ = static_cast<u8 *>(malloc(size_));
      return data_ != nullptr;
    }
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, size_, MADV_HUGEPAGE);
    data_ = static_cast<u8 *>(p);
    mapped_ = true;
    return true;
  }
  u8 *get() const { return data_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  u8 *data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Reads the package: the first 64 KiB in header-only mode, else all of it.
int read_package(const char *package, bool header_only, PackageBuffer *buffer, size_t *length) {
  _qor_file_t_ *file = qor_file_open(package, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) return kCannotOpen;
  size_t want = kHeaderOnlyBytes;
  if (!header_only) {
    const i64 size = qor_file_get_size(file);
    if (size < 0) {
      qor_file_close(file);
      return kNoSize;
    }
    // Larger files are refused before anything is allocated for them.
    if (static_cast<u64>(size) > kUpdMaxPackageBytes) {
      qor_file_close(file);
      return kNoMemory;
    }
    want = static_cast<size_t>(size);
  }
  if (!buffer->Allocate(want)) {
    qor_file_close(file);
    return kNoMemory;
  }
  size_t got = 0;
  while (got < want) {
    const ssize_t n = qor_file_read(file, buffer->get() + got, want - got);
    if (n < 0) {
      qor_file_close(file);
      return kReadError;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  qor_file_close(file);
  *length = got;
  return kOk;
}

bool write_all(const char *path, const u8 *data, size_t length, int *error) {
  _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
  if (!file) {
    *error = kCannotCreate;
    return false;
  }
  bool written = length == 0 || qor_file_write(file, data, length) == static_cast<ssize_t>(length);
  // Buffered bytes that cannot be flushed were not written either.
  if (qor_file_close(file) != 0) written = false;
  if (!written) *error = kWriteError;
  return written;
}

// The temporary header file; removed when it goes unless handed out.
class HeaderFile {
 public:
  ~HeaderFile() {
    if (path_[0] == '\0') return;
    IniFileCacheRemove(path_);
    if (!kept_) qor_file_delete(path_, nullptr);
  }
  int Create(const u8 *header, size_t length, char *out, size_t out_size) {
    _qor_file_t_ *file = qor_file_create_temp("NSFX", path_, sizeof path_, nullptr);
    if (!file) {
      path_[0] = '\0';
      return kNoTempFile;
    }
    if (out) {
      // A cut path would name some other file for the caller to delete.
      if (strlen(path_) >= out_size) {
        qor_file_close(file);
        return kNoTempFile;
      }
      StrCopy(out, out_size, path_);
      kept_ = true;
    }
    // Written through the handle that created it, never reopened by name.
    bool written =
        length == 0 || qor_file_write(file, header, length) == static_cast<ssize_t>(length);
    if (qor_file_close(file) != 0) written = false;
    return written ? kOk : kWriteError;
  }
  const char *path() const { return path_; }

 private:
  char path_[4096] = "";
  bool kept_ = false;
};

}  // namespace

int update_package_unpack(const char *package, const char *payload_out, char *header_out,
                          size_t header_out_size, int skip_signature) {
  if (header_out && header_out_size > 0) header_out[0] = '\0';
  if (!package) return kCannotOpen;
  const bool header_only = payload_out == nullptr;
  PackageBuffer buffer;
  size_t length = 0;
  if (const int rc = read_package(package, header_only, &buffer, &length); rc != kOk) return rc;
  const u8 *data = buffer.get();

  const i64 header_start =
      find_marker(data, 0, static_cast<i64>(length) - 14, kHeaderTag, kHeaderTagLength);
  if (header_start < 0) return kNotPackage;
  const i64 marker = find_marker(data, static_cast<size_t>(header_start),
                                 static_cast<i64>(length) - 18, kDataMarker, kDataMarkerLength);
  if (marker < 0) return kNotPackage;

  HeaderFile header;
  if (const int rc = header.Create(data + header_start, static_cast<size_t>(marker - header_start),
                                   header_out, header_out_size);
      rc != kOk)
    return rc;
  if (header_only) return kOk;

  const u64 payload_start = static_cast<u64>(marker) + kDataMarkerLength;
  const u64 filesize = header_number(header.path(), "filesize", 0);
  if (filesize > length - payload_start) return kNotPackage;
  const u8 *payload = data + payload_start;
  // zlib computes the same reflected CRC-32 as the platform table, but many
  // bytes at a time: the payload is the bulk of every check.
  const u32 crc = static_cast<u32>(crc32_z(0, payload, filesize));
  if (crc != header_number(header.path(), "crc", 0xFFFFFFFFu)) return kNotPackage;

  if (!skip_signature) {
    u64 window_offset = 0, window_length = 0;
    if (update_package_verify(data, length, &window_offset, &window_length) != SIGNED_OK)
      return kBadSignature;
    // Only the signed content is the package: bytes put around the signed
    // message must not be taken for its header or payload.
    const u64 window_end = window_offset + window_length;
    if (static_cast<u64>(header_start) < window_offset || window_end > length ||
        payload_start + filesize > window_end)
      return kBadSignature;
  }

  if (payload_out != UPDATE_PACKAGE_CHECK_ONLY) {
    int error = kOk;
    if (!write_all(payload_out, payload, filesize, &error)) {
      if (error == kWriteError) qor_file_delete(payload_out, nullptr);
      return error;
    }
  }
  return kOk;
}

bool update_package_refused(int result) {
  return result != 0 && result != kNoTempFile && result != kCannotCreate &&
         result != kWriteError && result != kNoMemory;
}
