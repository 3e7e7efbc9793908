// Blowfish with the session's little-endian halves and tail scrambling.
#include "daemon/remote/blowfish.h"

#include <cstring>

#include "blowfish_tables.h"
#include "transport/streams/scramble.h"

namespace {

// Encrypts and decrypts buffers in place with 16-round Blowfish, each eight-byte block on its own.
// SetKey resets the subkeys and S-boxes to their constants, then stirs the password in by running
// the cipher over its own tables; the data calls only read them. Bytes after the last whole block
// go through XorScrambleBuffer, with the first subkey as a parameter.
u32 load_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void store_le32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

}  // namespace

Blowfish::Blowfish() { InitTables(); }

// No key schedule survives the object.
Blowfish::~Blowfish() { InitTables(); }

void Blowfish::InitTables() {
  memcpy(pArray, kBlowfishInitialP, sizeof pArray);
  memcpy(sBoxes, kBlowfishInitialS, sizeof sBoxes);
}

u32 Blowfish::F(u32 x) const {
  // The additions are meant to wrap modulo 2^32.
  return ((sBoxes[0][x >> 24] + sBoxes[1][(x >> 16) & 0xFF]) ^ sBoxes[2][(x >> 8) & 0xFF]) +
         sBoxes[3][x & 0xFF];
}

void Blowfish::EncryptHalves(u32 &left, u32 &right) const {
  u32 l = left, r = right;
  for (int i = 0; i < 16; ++i) {
    l ^= pArray[i];
    r ^= F(l);
    const u32 t = l;
    l = r;
    r = t;
  }
  // The loop also swaps after its last round; this undoes that swap before the two final subkeys
  // are applied.
  const u32 t = l;
  l = r;
  r = t;
  r ^= pArray[16];
  l ^= pArray[17];
  left = l;
  right = r;
}

// The same network with the subkeys reversed: 17 down to 2 in the rounds, then 1 and 0.
void Blowfish::DecryptHalves(u32 &left, u32 &right) const {
  u32 l = left, r = right;
  for (int i = 17; i > 1; --i) {
    l ^= pArray[i];
    r ^= F(l);
    const u32 t = l;
    l = r;
    r = t;
  }
  const u32 t = l;
  l = r;
  r = t;
  r ^= pArray[1];
  l ^= pArray[0];
  left = l;
  right = r;
}

void Blowfish::ExpandKey(const char *password) {
  const size_t n = password ? strlen(password) : 0;
  // Skipping an empty password also avoids a modulo by zero below.
  if (n) {
    const u8 *key = reinterpret_cast<const u8 *>(password);
    for (size_t i = 0; i < 18; ++i) {
      // The key repeats as needed, top byte first: abc gives the words abca, then bcab.
      const u32 word = static_cast<u32>(key[(4 * i) % n]) << 24 |
                       static_cast<u32>(key[(4 * i + 1) % n]) << 16 |
                       static_cast<u32>(key[(4 * i + 2) % n]) << 8 | key[(4 * i + 3) % n];
      pArray[i] ^= word;
    }
  }
  // l and r carry over from one step to the next and through all the boxes, and each result is
  // used at once by the next encryption, so the order of these loops is part of the cipher.
  u32 l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptHalves(l, r);
    pArray[i] = l;
    pArray[i + 1] = r;
  }
  for (auto &box : sBoxes) {
    for (int i = 0; i < 256; i += 2) {
      EncryptHalves(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void Blowfish::SetKey(const char *password) {
  // ExpandKey changes the tables in place, so without this reset the previous key would still have
  // its effect.
  InitTables();
  ExpandKey(password);
}

void Blowfish::ScrambleTail(u8 *buffer, u32 length) const {
  // For 13 bytes this covers the five from offset 8.
  if (length % 8) XorScrambleBuffer(buffer + length / 8 * 8, pArray[0], length % 8);
}

int Blowfish::Encrypt(u8 *buffer, u32 length) {
  for (u32 at = 0; at + 8 <= length; at += 8) {
    u32 l = load_le32(buffer + at), r = load_le32(buffer + at + 4);
    EncryptHalves(l, r);
    store_le32(buffer + at, l);
    store_le32(buffer + at + 4, r);
  }
  ScrambleTail(buffer, length);
  return 0;
}

int Blowfish::Decrypt(u8 *buffer, u32 length) {
  for (u32 at = 0; at + 8 <= length; at += 8) {
    u32 l = load_le32(buffer + at), r = load_le32(buffer + at + 4);
    DecryptHalves(l, r);
    store_le32(buffer + at, l);
    store_le32(buffer + at + 4, r);
  }
  ScrambleTail(buffer, length);
  return 0;
}
