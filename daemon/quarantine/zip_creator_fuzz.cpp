// Fuzz target: WriteArchive of fuzzed data, with and without a password,
// read back with raw inflate and checked against the data and its CRC.
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "daemon/quarantine/memory_stream_testutil.h"
#include "daemon/quarantine/zip_creator.h"
#include "platform/crc32.h"

namespace {

// Archives fuzzed bytes through WriteArchive between memory streams, then takes the archive apart
// by its fixed header offsets. The first input byte decides whether a password is set, and the
// rest is the object. Sealed data is opened by Reader, which drives the inherited key state in the
// decrypting direction. A mismatch aborts the process, which is how the fuzzer learns of it.
class Reader : public CZipCreator {
 public:
  explicit Reader(const char *password) {
    SetPassword(password);
    InitKeys();
  }
  void Decrypt(u8 *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      const u32 t = key2_ | 2;
      data[i] = static_cast<u8>(data[i] ^ (((t * (t ^ 1)) >> 8) & 0xFF));
      // The keys advance over plain bytes, so this must follow the XOR, and bytes must be
      // decrypted in order from the first.
      UpdateKeys(data[i]);
    }
  }
};

// Little-endian: the bytes 50 4B 03 04 read as 0x04034b50. at() throws past the end, so a short
// archive stops the run.
u32 get(const std::vector<u8> &b, size_t at, int n) {
  u32 v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool sealed = data[0] & 1;
  const char *password = sealed ? "fuzz password" : "";
  const std::vector<u8> object(data + 1, data + size);
  MemoryStream source(object);
  MemoryStream output;
  CZipCreator zip(&output);
  zip.SetPassword(password);
  check(zip.WriteArchive(&source, "object.bin", nullptr) == 0);

  const std::vector<u8> &archive = output.Bytes();
  check(get(archive, 0, 4) == 0x04034b50);
  const u32 method = get(archive, 8, 2);
  const u32 crc = get(archive, 14, 4);
  const u32 packed_size = get(archive, 18, 4);
  const u32 name_length = get(archive, 26, 2);
  check(crc == crc32_update(object.data(), object.size(), 0));
  check(get(archive, 22, 4) == object.size());
  std::vector<u8> packed(archive.begin() + 30 + name_length,
                         archive.begin() + 30 + name_length + packed_size);
  if (sealed) {
    Reader reader(password);
    reader.Decrypt(packed.data(), packed.size());
    check(packed.size() >= kZipEncryptionHeaderSize && packed[11] == static_cast<u8>(crc >> 24));
    packed.erase(packed.begin(), packed.begin() + kZipEncryptionHeaderSize);
  }
  // The spare byte lets an inflate that yields too much show up as a longer result, and keeps the
  // output pointer non-null for an empty object.
  std::vector<u8> plain(object.size() + 1);
  if (method == 0) {
    plain = packed;
  } else {
    check(method == 8);
    z_stream z{};
    // Negative window bits select raw deflate, since zip entries carry no zlib header.
    check(inflateInit2(&z, -MAX_WBITS) == Z_OK);
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = plain.data();
    z.avail_out = static_cast<uInt>(plain.size());
    const int status = inflate(&z, Z_FINISH);
    plain.resize(plain.size() - z.avail_out);
    inflateEnd(&z);
    // Input left over would mean that the recorded compressed size is too large.
    check(status == Z_STREAM_END && z.avail_in == 0);
  }
  check(plain == object);
  return 0;
}
