// Writer of RAR 1.5/2.0 test archives: marker, main header, file headers
// with their CRCs, stored and packed entries, the three ciphers with any
// password, archive comments and volume sets.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "update/rar/testgen/rar15_encoder.h"
#include "update/rar/testgen/rar20_encoder.h"

enum class RarMethod { kStore, kRar15, kRar20, kRar20Audio };

struct RarEntrySpec {
  std::string name;
  std::vector<u8> data;
  RarMethod method = RarMethod::kRar20;
  int audio_channels = 1;
  // 15 for the 1.5 method (13 too); it chooses the cipher: 15, other
  // versions below 20, 20 and up.
  u8 unpack_version = 20;
  bool encrypted = false;
  std::string password;    // of an encrypted entry; empty is the empty password
  bool directory = false;
};

class RarWriter {
 public:
  explicit RarWriter(bool solid = false, u16 extra_archive_flags = 0);

  void Add(const RarEntrySpec &entry);
  // An archive comment as a block of its own between entries.
  void AddCommentBlock(const std::string &text);
  // The bytes written so far: a complete archive.
  const std::vector<u8> &Bytes() const { return out_; }

 private:
  std::vector<u8> out_;
  bool solid_;
  bool has_entries_ = false;
  Rar15Encoder encoder15_;
  Rar20Encoder encoder20_;
};

// Seals packed data with the cipher the unpack version selects.
void rar_encrypt(std::vector<u8> &packed, u8 unpack_version, const std::string &password);

// A stored entry split over two volumes ("<base>.part1.rar", "...part2.rar"):
// the two archives' bytes.
std::vector<std::vector<u8>> rar_volume_pair(const std::string &name, const std::vector<u8> &data,
                                             size_t first_part);
