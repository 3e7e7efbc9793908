// Writer of RAR 1.5/2.0 test archives (see rar_writer.h).
#include "update/rar/testgen/rar_writer.h"

#include "platform/crc32.h"
#include "update/rar/rar_cipher.h"

namespace {

// Serialises archives into a byte vector, low byte first. A block begins with two zero bytes that
// seal_block later overwrites with its checksum, so the block has to be complete, and nothing
// after it appended, when seal_block runs. RarWriter puts the marker and main header down on
// construction, then Add packs, encrypts, writes the header and appends the data, in that order.
// rar_volume_pair uses the same header helpers directly, without a RarWriter.
constexpr u8 kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr u16 kLongBlock = 0x8000;
constexpr u16 kArchiveSolid = 0x08;
constexpr u16 kArchiveVolume = 0x01;
constexpr u16 kArchiveNewNaming = 0x10;
constexpr u16 kArchiveFirstVolume = 0x100;
constexpr u16 kEntryFromPrevious = 0x01;
constexpr u16 kEntryToNext = 0x02;
constexpr u16 kEntryEncrypted = 0x04;
constexpr u16 kEntrySolid = 0x10;
constexpr u16 kDictionary1M = 0x80;
// Sets all three dictionary-size bits, 0x80 among them, so it stands in place of a dictionary size
// and is not combined with one.
constexpr u16 kDirectory = 0xE0;
constexpr u32 kDosTime = 0x5A8C6000;  // 2025-04-12 12:00:00
constexpr u8 kHostMsDos = 0;

// Bits above the low 16 are dropped: 0x8074 goes out as 74 80.
void put16(std::vector<u8> &out, u32 v) {
  out.push_back(static_cast<u8>(v));
  out.push_back(static_cast<u8>(v >> 8));
}
void put32(std::vector<u8> &out, u32 v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Finishes a block whose bytes start at begin: size and CRC fields.
void seal_block(std::vector<u8> &out, size_t begin) {
  // The sum skips its own two bytes and runs to the end of out; only the low 16 bits are kept. The
  // size field is covered, so the caller must have written it already.
  const u32 crc = crc32_update(out.data() + begin + 2, out.size() - begin - 2, 0);
  out[begin] = static_cast<u8>(crc);
  out[begin + 1] = static_cast<u8>(crc >> 8);
}

void put_archive_start(std::vector<u8> &out, u16 flags) {
  out.insert(out.end(), kMarker, kMarker + sizeof kMarker);
  const size_t begin = out.size();
  put16(out, 0);
  out.push_back(0x73);
  put16(out, flags);
  // Header size: 2 checksum, 1 type, 2 flags, 2 size, then 2 and 4 reserved bytes make 13.
  put16(out, 13);
  put16(out, 0);
  put32(out, 0);
  seal_block(out, begin);
}

void put_file_header(std::vector<u8> &out, const std::string &name, u16 flags, u32 packed,
                     u32 unpacked, u32 crc, u8 version, u8 method, u32 attributes) {
  const size_t begin = out.size();
  put16(out, 0);
  out.push_back(0x74);
  put16(out, flags | kLongBlock);
  // The fixed fields take 32 bytes and the name follows them, so "a.ver" gives 37.
  put16(out, static_cast<u32>(32 + name.size()));
  put32(out, packed);
  put32(out, unpacked);
  out.push_back(kHostMsDos);
  put32(out, crc);
  put32(out, kDosTime);
  out.push_back(version);
  out.push_back(method);
  put16(out, static_cast<u32>(name.size()));
  put32(out, attributes);
  out.insert(out.end(), name.begin(), name.end());
  // Sealed before the caller appends the packed data, which would otherwise enter the header
  // checksum.
  seal_block(out, begin);
}

u32 crc_of(const std::vector<u8> &data) { return crc32_update(data.data(), data.size(), 0); }

}  // namespace

void rar_encrypt(std::vector<u8> &packed, u8 unpack_version, const std::string &password) {
  RarCipher cipher;
  if (unpack_version == 15) {
    rar_cipher_set_key15(&cipher, password.c_str());
    rar_cipher_crypt15(&cipher, packed.data(), packed.size());
  } else if (unpack_version < 20) {
    rar_cipher_set_key13(&cipher, password.c_str());
    rar_cipher_encrypt13(&cipher, packed.data(), packed.size());
  } else {
    rar_cipher_set_key20(&cipher, password.c_str());
    // Whole blocks are needed, so the tail is padded with zeros: for a 16-byte block, 20 bytes
    // would grow to 32. A whole multiple, or empty data, keeps its size. The header's unpacked
    // size still tells where the real data ends.
    packed.resize((packed.size() + kRar20BlockSize - 1) / kRar20BlockSize * kRar20BlockSize, 0);
    for (size_t at = 0; at < packed.size(); at += kRar20BlockSize)
      rar_cipher_encrypt20(&cipher, packed.data() + at);
  }
}

RarWriter::RarWriter(bool solid, u16 extra_archive_flags) : solid_(solid) {
  put_archive_start(out_, static_cast<u16>((solid ? kArchiveSolid : 0) | extra_archive_flags));
}

void RarWriter::Add(const RarEntrySpec &entry) {
  std::vector<u8> packed;
  char method = '0';
  // A directory keeps packed empty and the method at '0'.
  if (entry.directory) {
  } else if (entry.method == RarMethod::kStore) {
    packed = entry.data;
  } else if (entry.method == RarMethod::kRar15) {
    method = '3';
    packed = encoder15_.Encode(entry.data.data(), entry.data.size(), solid_);
  } else {
    method = '3';
    const int channels = entry.method == RarMethod::kRar20Audio ? entry.audio_channels : 0;
    packed = encoder20_.Encode(entry.data.data(), entry.data.size(), channels, solid_);
  }
  u16 flags = entry.directory ? kDirectory : entry.method == RarMethod::kRar15 ? 0 : kDictionary1M;
  // A packed entry in a solid archive is flagged when anything was added before it, even a stored
  // entry; the first entry and stored ones are not.
  if (solid_ && has_entries_ && method != '0') flags |= kEntrySolid;
  if (entry.encrypted) {
    // Must precede the header, since padding can change packed.size(). The header's CRC is taken
    // over the plain data, not these bytes.
    rar_encrypt(packed, entry.unpack_version, entry.password);
    flags |= kEntryEncrypted;
  }
  put_file_header(out_, entry.name, flags, static_cast<u32>(packed.size()),
                  static_cast<u32>(entry.data.size()), crc_of(entry.data), entry.unpack_version,
                  static_cast<u8>(method), entry.directory ? 0x10 : 0x20);
  out_.insert(out_.end(), packed.begin(), packed.end());
  has_entries_ = true;
}

void RarWriter::AddCommentBlock(const std::string &text) {
  const size_t begin = out_.size();
  put16(out_, 0);
  out_.push_back(0x75);
  put16(out_, 0);
  // 13 header bytes plus the text, which counts as part of the block and so falls under its
  // checksum too.
  put16(out_, static_cast<u32>(13 + text.size()));
  put16(out_, static_cast<u32>(text.size()));
  out_.push_back(20);
  out_.push_back('0');
  put16(out_, crc32_update(text.data(), text.size(), 0) & 0xFFFF);
  out_.insert(out_.end(), text.begin(), text.end());
  seal_block(out_, begin);
}

std::vector<std::vector<u8>> rar_volume_pair(const std::string &name, const std::vector<u8> &data,
                                             size_t first_part) {
  // first_part must not exceed data.size(), or the iterators leave the vector.
  const std::vector<u8> head(data.begin(), data.begin() + static_cast<long>(first_part));
  const std::vector<u8> tail(data.begin() + static_cast<long>(first_part), data.end());
  std::vector<std::vector<u8>> volumes(2);
  put_archive_start(volumes[0], kArchiveVolume | kArchiveNewNaming | kArchiveFirstVolume);
  // Both headers give the full unpacked size, but this one's CRC covers only its own part, while
  // the last volume's covers the whole data. For 400 bytes split at 150, the packed sizes are 150
  // and 250.
  put_file_header(volumes[0], name, kDictionary1M | kEntryToNext, static_cast<u32>(head.size()),
                  static_cast<u32>(data.size()), crc_of(head), 20, '0', 0x20);
  volumes[0].insert(volumes[0].end(), head.begin(), head.end());
  put_archive_start(volumes[1], kArchiveVolume | kArchiveNewNaming);
  put_file_header(volumes[1], name, kDictionary1M | kEntryFromPrevious,
                  static_cast<u32>(tail.size()), static_cast<u32>(data.size()), crc_of(data), 20,
                  '0', 0x20);
  volumes[1].insert(volumes[1].end(), tail.begin(), tail.end());
  return volumes;
}
