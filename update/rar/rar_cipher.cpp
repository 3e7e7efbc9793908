// Key schedules and ciphers of RAR 1.5/2.0 archives (see rar_cipher.h).
#include "update/rar/rar_cipher.h"

#include <cstring>

#include "platform/crc32.h"

namespace {

// Implements three separate password ciphers over one RarCipher, each with its own key fields. Key
// setup comes first, then the data passes through the matching calls in order, because every byte
// or block changes the key for what follows; new data needs a fresh setup. The two byte streams
// advance their keys independently of the data, while the block cipher folds its ciphertext into
// the key. Setting up the block cipher already runs its own encryption over the password.
constexpr int kRounds20 = 32;

// The format's fixed starting permutation of the 2.0 cipher.
constexpr u8 kInitialSubst20[256] = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,
    232, 1,   177, 233, 14,  88,  219, 25,  223, 195, 244, 90,  87,  239, 153, 137,
    255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,  217, 230, 86,  6,
    71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235,
    107, 250, 75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,
    158, 124, 247, 187, 89,  214, 141, 47,  121, 228, 61,  130, 213, 194, 174, 251,
    97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245, 63,  11,
    164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,
    207, 120, 189, 210, 8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,
    122, 38,  155, 170, 69,  172, 252, 238, 39,  134, 59,  128, 236, 27,  240, 80,
    131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,
    118, 26,  102, 12,  50,  132, 22,  191, 136, 111, 162, 179, 45,  4,   148, 108,
    161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241, 181, 190, 77,  225,
    0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,
    116, 184, 160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84,
};

// The shift must be 1 to 31; with 0 the right shift would be by 32, which C++ leaves undefined.
u32 rotl32(u32 value, int shift) { return (value << shift) | (value >> (32 - shift)); }
u16 rotr16(u16 value) { return static_cast<u16>((value >> 1) | (value << 15)); }
u8 rotl8(u8 value) { return static_cast<u8>((value << 1) | (value >> 7)); }

u32 load_le32(const u8 *p) {
  return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void store_le32(u8 *p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

u32 substitute(const RarCipher *cipher, u32 word) {
  return cipher->subst20[word & 0xFF] | static_cast<u32>(cipher->subst20[(word >> 8) & 0xFF]) << 8 |
         static_cast<u32>(cipher->subst20[(word >> 16) & 0xFF]) << 16 |
         static_cast<u32>(cipher->subst20[word >> 24]) << 24;
}

// The Feistel network shared by both directions; only the round order differs.
void run_rounds(const RarCipher *cipher, u8 *block, bool decrypt) {
  u32 a = load_le32(block) ^ cipher->key20[0];
  u32 b = load_le32(block + 4) ^ cipher->key20[1];
  u32 c = load_le32(block + 8) ^ cipher->key20[2];
  u32 d = load_le32(block + 12) ^ cipher->key20[3];
  for (int step = 0; step < kRounds20; ++step) {
    const int round = decrypt ? kRounds20 - 1 - step : step;
    const u32 key = cipher->key20[round & 3];
    const u32 next_c = a ^ substitute(cipher, (c + rotl32(d, 11)) ^ key);
    const u32 next_d = b ^ substitute(cipher, (d ^ rotl32(c, 17)) + key);
    a = c;
    b = d;
    c = next_c;
    d = next_d;
  }
  // The halves go out swapped, c and d before a and b. A decrypting run therefore starts with its
  // c and d equal to the inputs of the last round, and the same loop undoes the rounds once the
  // key order is reversed (31 & 3 = 3 first, then 2, 1, 0).
  store_le32(block, c ^ cipher->key20[0]);
  store_le32(block + 4, d ^ cipher->key20[1]);
  store_le32(block + 8, a ^ cipher->key20[2]);
  store_le32(block + 12, b ^ cipher->key20[3]);
}

// XORs four table entries into each key word: key20[0] takes those of bytes 0, 4, 8 and 12. Both
// directions must pass the ciphertext, or their keys would part after the first block.
void update_keys20(RarCipher *cipher, const u8 *ciphertext) {
  for (size_t i = 0; i < kRar20BlockSize; i += 4)
    for (size_t k = 0; k < 4; ++k) cipher->key20[k] ^= crc32tab[ciphertext[i + k]];
}

}  // namespace

void rar_cipher_set_key13(RarCipher *cipher, const char *password) {
  memset(cipher->key13, 0, sizeof cipher->key13);
  // For the password "A" (0x41) the key becomes 0x41, 0x41 and 0x82, the last being the sum
  // rotated left by one.
  for (const char *p = password; *p; ++p) {
    const u8 c = static_cast<u8>(*p);
    cipher->key13[0] = static_cast<u8>(cipher->key13[0] + c);
    cipher->key13[1] ^= c;
    cipher->key13[2] = rotl8(static_cast<u8>(cipher->key13[2] + c));
  }
}

void rar_cipher_decrypt13(RarCipher *cipher, u8 *data, size_t length) {
  u8 *key = cipher->key13;
  for (size_t i = 0; i < length; ++i) {
    // key[1] must move before key[0], which adds the new value. From the key 0x41, 0x41, 0x82,
    // key[1] becomes 0xC3 and key[0] wraps to 0x04, so 4 is subtracted from the first byte.
    key[1] = static_cast<u8>(key[1] + key[2]);
    key[0] = static_cast<u8>(key[0] + key[1]);
    data[i] = static_cast<u8>(data[i] - key[0]);
  }
}

void rar_cipher_encrypt13(RarCipher *cipher, u8 *data, size_t length) {
  u8 *key = cipher->key13;
  for (size_t i = 0; i < length; ++i) {
    key[1] = static_cast<u8>(key[1] + key[2]);
    key[0] = static_cast<u8>(key[0] + key[1]);
    data[i] = static_cast<u8>(data[i] + key[0]);
  }
}

void rar_cipher_set_key15(RarCipher *cipher, const char *password) {
  // The raw register of the CRC (not inverted) seeds the first two words.
  const u32 register_value = ~crc32_update(password, strlen(password), 0);
  cipher->key15[0] = static_cast<u16>(register_value);
  cipher->key15[1] = static_cast<u16>(register_value >> 16);
  cipher->key15[2] = 0;
  cipher->key15[3] = 0;
  for (const char *p = password; *p; ++p) {
    const u8 c = static_cast<u8>(*p);
    // XOR and addition both ignore the order of the characters, so only the two CRC words tell
    // apart passwords made of the same letters.
    cipher->key15[2] = static_cast<u16>(cipher->key15[2] ^ c ^ crc32tab[c]);
    cipher->key15[3] = static_cast<u16>(cipher->key15[3] + c + (crc32tab[c] >> 16));
  }
}

void rar_cipher_crypt15(RarCipher *cipher, u8 *data, size_t length) {
  u16 *key = cipher->key15;
  for (size_t i = 0; i < length; ++i) {
    key[0] = static_cast<u16>(key[0] + 0x1234);
    // Bits 1 to 8 of key[0] pick the table entry; its low half goes into key[1] and its high half
    // is taken off key[2].
    const u32 mix = crc32tab[(key[0] & 0x1FE) >> 1];
    key[1] = static_cast<u16>(key[1] ^ mix);
    key[2] = static_cast<u16>(key[2] - (mix >> 16));
    key[0] = static_cast<u16>(key[0] ^ key[2]);
    key[3] = rotr16(static_cast<u16>(rotr16(key[3]) ^ key[1]));
    key[0] = static_cast<u16>(key[0] ^ key[3]);
    data[i] ^= static_cast<u8>(key[0] >> 8);
  }
}

void rar_cipher_set_key20(RarCipher *cipher, const char *password) {
  cipher->key20[0] = 0xD3A3B879u;
  cipher->key20[1] = 0x3F6D12F7u;
  cipher->key20[2] = 0x7515A235u;
  cipher->key20[3] = 0xA4E7F123u;
  memcpy(cipher->subst20, kInitialSubst20, sizeof cipher->subst20);

  // The password is taken as 16-byte blocks, zero padded; the shuffle reads
  // one byte past an odd length, which is that padding.
  u8 padded[128 + kRar20BlockSize] = {};
  // Characters past the 127th are ignored. The last block then starts at 112 at most and stays
  // inside padded.
  const size_t length = strnlen(password, 127);
  memcpy(padded, password, length);
  for (u32 j = 0; j < 256; ++j)
    for (size_t i = 0; i < length; i += 2) {
      u32 from = crc32tab[(padded[i] - j) & 0xFF] & 0xFF;
      const u32 until = crc32tab[(padded[i + 1] + j) & 0xFF] & 0xFF;
      // Walks up to until, wrapping after 255: 250 to 3 makes nine swaps, equal ends none. The
      // partner moves two places per step, since from and k both grow.
      for (u32 k = 1; from != until; from = (from + 1) & 0xFF, ++k) {
        u8 &x = cipher->subst20[from];
        u8 &y = cipher->subst20[(from + i + k) & 0xFF];
        const u8 t = x;
        x = y;
        y = t;
      }
    }
  // The encrypted blocks are thrown away; what counts is that each one changes key20. This has to
  // follow the shuffle, because the rounds read subst20.
  for (size_t i = 0; i < length; i += kRar20BlockSize) rar_cipher_encrypt20(cipher, padded + i);
}

void rar_cipher_encrypt20(RarCipher *cipher, u8 *block) {
  run_rounds(cipher, block, false);
  update_keys20(cipher, block);
}

void rar_cipher_decrypt20(RarCipher *cipher, u8 *block) {
  u8 ciphertext[kRar20BlockSize];
  // run_rounds overwrites the block, but the key update needs the ciphertext, so it is saved
  // first.
  memcpy(ciphertext, block, sizeof ciphertext);
  run_rounds(cipher, block, true);
  update_keys20(cipher, ciphertext);
}
