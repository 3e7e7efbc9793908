// The one-entry zip writer (see zip_creator.h).
#include "daemon/quarantine/zip_creator.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/crc32.h"
#include "platform/qor_time.h"

namespace {

// Writes one object to an output stream as a zip archive with a single entry, encrypted with the
// format's traditional cipher when a password is set. WriteArchive reads the source once for the
// CRC, once to deflate it, and once more if it ends up stored. The local header goes out first
// with provisional values and is rewritten at the end, so source and output must both be seekable.
// The cipher keys are state shared by the class's methods: MakeEncryptionHeader resets them and
// EncryptBuffer advances them, so data must pass through in file order.
constexpr size_t kChunk = 1 << 20;
// Small objects get buffers of their own size (not below this).
constexpr size_t kSmallestChunk = 16 << 10;
constexpr u16 kVersion = 20;
constexpr u16 kFlagEncrypted = 1;
constexpr u16 kMethodStore = 0;
constexpr u16 kMethodDeflate = 8;
constexpr size_t kNameSize = 4096;
constexpr char kDefaultName[] = "file.bin";

// Zip fields are little-endian; storing byte by byte gives that on any host and needs no
// alignment.
void put16(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put32(u8 *p, u32 v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

// One bare table step, without the inversion before and after that an ordinary CRC-32 has; the
// cipher's key update is defined on this form.
u32 crc_step(u32 crc, u8 c) { return (crc >> 8) ^ crc32tab[(crc ^ c) & 0xFF]; }

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead, as it
// may with a memset before the object goes away.
void wipe(void *p, size_t n) {
  volatile u8 *bytes = static_cast<volatile u8 *>(p);
  while (n--) *bytes++ = 0;
}

// Buffers and deflate state of one WriteArchive, released on every path.
struct Work {
  ~Work() {
    if (deflating) deflateEnd(&z);
    free(in);
    free(out);
  }
  u8 *in = nullptr;
  u8 *out = nullptr;
  size_t chunk = 0;  // the size of in and of out
  z_stream z{};
  bool deflating = false;
};

bool write_all(CStream *output, const void *data, size_t length) {
  // A short write counts as a failure.
  return length == 0 || output->Write(-1, data, length) == static_cast<i64>(length);
}

// The output position as a 32-bit offset; false when it cannot be had.
int position32(CStream *output, u32 *out) {
  const i64 at = output->Seek(0, 1);
  if (at < 0) return ZIP_E_SEEK;
  if (at > 0xFFFFFFFFll) return ZIP_E_TOO_LARGE;
  *out = static_cast<u32>(at);
  return 0;
}

// Without a given name the last component of the source's name is used: /a/b/x.doc gives x.doc. A
// missing or empty result, as from a name ending in a slash, becomes file.bin.
void entry_name(CStream *source, const char *given, char *name) {
  const char *chosen = given;
  if (!given) {
    char *source_name = nullptr;
    param_list *options = nullptr;
    chosen = nullptr;
    if (source->GetName(&source_name, &options) && source_name) {
      const char *slash = strrchr(source_name, '/');
      chosen = slash ? slash + 1 : source_name;
    }
  }
  if (!chosen || !*chosen) chosen = kDefaultName;
  strncpy(name, chosen, kNameSize - 1);
  name[kNameSize - 1] = '\0';
}

}  // namespace

void zip_put_local_header(u8 *out, const ZipEntryFields &f, u16 name_length) {
  put32(out, 0x04034b50);
  put16(out + 4, kVersion);
  put16(out + 6, f.flags);
  put16(out + 8, f.method);
  put16(out + 10, f.dos_time);
  put16(out + 12, f.dos_date);
  put32(out + 14, f.crc32);
  put32(out + 18, f.compressed_size);
  put32(out + 22, f.uncompressed_size);
  put16(out + 26, name_length);
  put16(out + 28, 0);
}

void zip_put_central_header(u8 *out, const ZipEntryFields &f, u16 name_length,
                            u32 local_header_offset) {
  // Clearing first leaves the extra field, comment, disk number and attributes at zero, so only
  // the fields in use are set below.
  memset(out, 0, kZipCentralHeaderSize);
  put32(out, 0x02014b50);
  put16(out + 4, kVersion);
  put16(out + 6, kVersion);
  put16(out + 8, f.flags);
  put16(out + 10, f.method);
  put16(out + 12, f.dos_time);
  put16(out + 14, f.dos_date);
  put32(out + 16, f.crc32);
  put32(out + 20, f.compressed_size);
  put32(out + 24, f.uncompressed_size);
  put16(out + 28, name_length);
  put32(out + 42, local_header_offset);
}

void zip_put_end_record(u8 *out, u32 central_size, u32 central_offset) {
  memset(out, 0, kZipEndRecordSize);
  put32(out, 0x06054b50);
  // The entry count appears twice, for this disk and for the whole archive; both are 1.
  put16(out + 8, 1);
  put16(out + 10, 1);
  put32(out + 12, central_size);
  put32(out + 16, central_offset);
}

void zip_dos_time(i64 unix_seconds, u16 *time, u16 *date) {
  qor_tm tm{};
  // If the conversion fails, 1 January 1980 is used, the earliest date the format can hold.
  // Seconds are kept in steps of two: 13:45:31 packs as 15, 45 and 13, that is 15 + 45 * 32 + 13 *
  // 2048 = 28079.
  if (qor_localtime(unix_seconds, &tm) != 0) tm = qor_tm{0, 0, 0, 1, 0, 80, 0, 0, 0};
  *time = static_cast<u16>(((tm.tm_sec / 2) & 0x1F) | (tm.tm_min & 0x3F) << 5 |
                           (tm.tm_hour & 0x1F) << 11);
  *date = static_cast<u16>((tm.tm_mday & 0x1F) | ((tm.tm_mon + 1) & 0xF) << 5 |
                           ((tm.tm_year - 80) & 0x7F) << 9);
}

CZipCreator::~CZipCreator() { ClearPassword(); }

void CZipCreator::SetPassword(const char *password) {
  // Wiping first removes the tail of a longer earlier password and leaves the last byte zero,
  // which ends the string when strncpy fills the rest.
  wipe(password_, sizeof password_);
  if (password) strncpy(password_, password, sizeof password_ - 1);
}

void CZipCreator::ClearPassword() {
  wipe(password_, sizeof password_);
  key0_ = key1_ = key2_ = 0;
}

void CZipCreator::InitKeys() {
  key0_ = 0x12345678;
  key1_ = 0x23456789;
  key2_ = 0x34567890;
  UpdateKeysWithText(password_);
}

// The order matters: key1_ takes the new key0_, and key2_ the new key1_.
void CZipCreator::UpdateKeys(u8 plain) {
  key0_ = crc_step(key0_, plain);
  key1_ = (key1_ + (key0_ & 0xFF)) * 134775813u + 1;
  key2_ = crc_step(key2_, static_cast<u8>(key1_ >> 24));
}

void CZipCreator::UpdateKeysWithText(const char *text) {
  for (const char *p = text; *p; ++p) UpdateKeys(static_cast<u8>(*p));
}

void CZipCreator::EncryptBuffer(u8 *data, size_t length) {
  if (!Encrypting()) return;
  for (size_t i = 0; i < length; ++i) {
    const u32 t = key2_ | 2;
    // The keys advance on the plain byte, so it is saved before being overwritten in place.
    const u8 plain = data[i];
    data[i] = static_cast<u8>(plain ^ (((t * (t ^ 1)) >> 8) & 0xFF));
    UpdateKeys(plain);
  }
}

bool CZipCreator::MakeEncryptionHeader(u32 crc32, u8 *header) {
  const size_t random_bytes = kZipEncryptionHeaderSize - 1;
  if (getrandom(header, random_bytes, 0) != static_cast<ssize_t>(random_bytes)) return false;
  // The last header byte repeats the top byte of the CRC, so a reader can reject most wrong
  // passwords early: 0x12345678 gives 0x12.
  header[random_bytes] = static_cast<u8>(crc32 >> 24);
  InitKeys();
  EncryptBuffer(header, kZipEncryptionHeaderSize);
  return true;
}

// Returns 0 or an error code; after an error the output keeps whatever was written until then.
int CZipCreator::WriteArchive(CStream *source, const char *name_given, const u64 *file_time) {
  const i64 size = source->GetSize();
  if (size < 0) return STREAM_E_FAILED;
  if (size > 0xFFFFFFFFll) return ZIP_E_TOO_LARGE;
  Work work;
  // An object of 5000 bytes gets 16 KiB buffers, one of 100000 bytes exactly its size, and from 1
  // MiB on they stay at 1 MiB.
  work.chunk = static_cast<u64>(size) < kChunk ? std::max(static_cast<size_t>(size), kSmallestChunk)
                                                 : kChunk;
  work.in = static_cast<u8 *>(malloc(work.chunk));
  work.out = static_cast<u8 *>(malloc(work.chunk));
  if (!work.in || !work.out) return STREAM_E_NO_MEMORY;

  const bool encrypting = Encrypting();
  const u32 overhead = encrypting ? kZipEncryptionHeaderSize : 0;
  // The encryption header counts as compressed data, so an object just below 4 GiB could otherwise
  // wrap the 32-bit size.
  if (static_cast<u64>(size) + overhead > 0xFFFFFFFFull) return ZIP_E_TOO_LARGE;
  ZipEntryFields fields{};
  fields.flags = encrypting ? kFlagEncrypted : 0;
  fields.method = kMethodStore;
  fields.uncompressed_size = static_cast<u32>(size);
  fields.compressed_size = static_cast<u32>(size) + overhead;
  const i64 seconds = file_time ? qor_filetime_to_unix(*file_time) : qor_time();
  zip_dos_time(seconds, &fields.dos_time, &fields.dos_date);

  char name[kNameSize];
  entry_name(source, name_given, name);
  const u16 name_length = static_cast<u16>(strlen(name));

  u32 local_offset = 0;
  if (const int r = position32(output_, &local_offset)) return r;
  u8 header[kZipCentralHeaderSize];
  // The CRC is still 0 here. The final header has the same length, so it can replace this one in
  // place.
  zip_put_local_header(header, fields, name_length);
  if (!write_all(output_, header, kZipLocalHeaderSize) || !write_all(output_, name, name_length))
    return STREAM_E_WRITE;

  // The CRC goes into the encryption header, so it is taken first.
  if (source->Seek(0, 0) != 0) return ZIP_E_SEEK;
  u32 crc = 0;
  for (i64 left = size; left > 0;) {
    // This fits work.in although it is bounded by kChunk: for a smaller object the buffer is at
    // least as large as the object.
    const u64 n = static_cast<u64>(left) < kChunk ? static_cast<u64>(left) : kChunk;
    if (source->Read(-1, work.in, n) != static_cast<i64>(n)) return STREAM_E_READ;
    crc = crc32_update(work.in, n, crc);
    left -= static_cast<i64>(n);
  }
  fields.crc32 = crc;

  const i64 data_start = output_->Seek(0, 1);
  if (data_start < 0) return ZIP_E_SEEK;
  u8 sealed[kZipEncryptionHeaderSize];
  if (encrypting) {
    if (!MakeEncryptionHeader(crc, sealed)) return STREAM_E_FAILED;
    if (!write_all(output_, sealed, sizeof sealed)) return STREAM_E_WRITE;
  }

  if (source->Seek(0, 0) != 0) return ZIP_E_SEEK;
  // Picks the smallest window that covers the object: 5000 bytes need 13 bits (8192), which gives
  // memory level 7.
  int window_bits = 9;
  while (window_bits < MAX_WBITS && (i64{1} << window_bits) < size) ++window_bits;
  // A window and hash no larger than the object compress it the same and
  // spare setting up 256 KiB of state for every small file.
  const int memory_level = std::clamp(window_bits - 6, 1, 8);
  // Negative window bits select raw deflate without zlib's header and checksum, as zip entries
  // require.
  bool deflated = deflateInit2(&work.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits,
                               memory_level, Z_DEFAULT_STRATEGY) == Z_OK;
  work.deflating = deflated;
  u64 packed = 0;
  for (i64 read = 0; deflated;) {
    const u64 n = std::min<u64>(static_cast<u64>(size - read), work.chunk);
    if (n && source->Read(-1, work.in, n) != static_cast<i64>(n)) return STREAM_E_READ;
    read += static_cast<i64>(n);
    // The last chunk finishes the stream; for an empty source that is the first and only round,
    // with no input.
    const int flush = read == size ? Z_FINISH : Z_NO_FLUSH;
    work.z.next_in = work.in;
    work.z.avail_in = static_cast<uInt>(n);
    int status = Z_OK;
    // A full output buffer may mean that more is pending, so deflate is called again until it
    // leaves room.
    do {
      work.z.next_out = work.out;
      work.z.avail_out = static_cast<uInt>(work.chunk);
      status = deflate(&work.z, flush);
      if (status == Z_STREAM_ERROR) break;
      const size_t produced = work.chunk - work.z.avail_out;
      EncryptBuffer(work.out, produced);
      if (!write_all(output_, work.out, produced)) return STREAM_E_WRITE;
      packed += produced;
    } while (work.z.avail_out == 0);
    // Data that grows under deflate is stored instead. An empty source keeps
    // its two-byte empty deflate block: readers refuse method 8 without one.
    if (status == Z_STREAM_ERROR || (read > 0 && packed > static_cast<u64>(read))) deflated = false;
    if (read == size) break;
  }
  if (deflated && packed + overhead <= 0xFFFFFFFFull) {
    fields.method = kMethodDeflate;
    fields.compressed_size = static_cast<u32>(packed + overhead);
  } else {
    if (work.deflating) deflateEnd(&work.z);
    work.deflating = false;
    // Storing starts over from the first data byte. The cipher has already run over the discarded
    // bytes, so a fresh encryption header is made, which also resets the keys; compressed_size
    // still holds the stored size set at the start.
    if (source->Seek(0, 0) != 0 || output_->Seek(data_start, 0) != data_start) return ZIP_E_SEEK;
    if (encrypting) {
      if (!MakeEncryptionHeader(crc, sealed)) return STREAM_E_FAILED;
      if (!write_all(output_, sealed, sizeof sealed)) return STREAM_E_WRITE;
    }
    for (i64 left = size; left > 0;) {
      const u64 n = std::min<u64>(static_cast<u64>(left), work.chunk);
      if (source->Read(-1, work.in, n) != static_cast<i64>(n)) return STREAM_E_READ;
      EncryptBuffer(work.in, n);
      if (!write_all(output_, work.in, n)) return STREAM_E_WRITE;
      left -= static_cast<i64>(n);
    }
  }

  u32 central_offset = 0;
  if (const int r = position32(output_, &central_offset)) return r;
  // Goes back to put the CRC, method and final size into the local header, then returns to the end
  // of the data for the central directory.
  if (output_->Seek(local_offset, 0) != local_offset) return ZIP_E_SEEK;
  zip_put_local_header(header, fields, name_length);
  if (!write_all(output_, header, kZipLocalHeaderSize)) return STREAM_E_WRITE;
  if (output_->Seek(central_offset, 0) != central_offset) return ZIP_E_SEEK;
  zip_put_central_header(header, fields, name_length, local_offset);
  if (!write_all(output_, header, kZipCentralHeaderSize) || !write_all(output_, name, name_length))
    return STREAM_E_WRITE;
  u8 end[kZipEndRecordSize];
  // The directory is one header and the name: 46 + 8 = 54 bytes for file.bin.
  zip_put_end_record(end, static_cast<u32>(kZipCentralHeaderSize + name_length), central_offset);
  if (!write_all(output_, end, sizeof end)) return STREAM_E_WRITE;
  return 0;
}
