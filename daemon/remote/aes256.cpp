// AES-256 block transforms, key schedule and the session's key folding.
#include "daemon/remote/aes256.h"

#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "transport/streams/scramble.h"

namespace {

// Transforms buffers with AES-256 in independent 16-byte blocks, using either the processor's
// instructions or lookup tables over the same round keys. SetKey folds a password into the key
// bytes, while SetKeyFromSource has the key source fill them; both then expand the bytes into one
// schedule for encryption and one for decryption. A key must therefore be set before any data is
// passed through. The substitution and product tables are computed once, on first use.
u8 xtime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication in the AES field: a is doubled for each bit of b and XORed in where
// that bit is set. For 0x57 times 3, the product is first 0x57, a becomes 0xAE, and the result is
// 0x57 ^ 0xAE = 0xF9.
u8 gmul(u8 a, u8 b) {
  u8 product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

u8 rotl8(u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }

// The S-box and its inverse, derived from the field inverse and the affine
// map rather than typed in, and products by the MixColumns factors.
struct SBoxes {
  u8 forward[256];
  u8 inverse[256];
  u8 times[15][256];  // times[m][x] = m * x for the factors 1, 2, 3, 9, 11, 13, 14
  SBoxes() {
    // Only these rows are filled, so mix_column must be given no other factors.
    for (int m : {1, 2, 3, 9, 11, 13, 14}) {
      for (int x = 0; x < 256; ++x) times[m][x] = gmul(static_cast<u8>(x), static_cast<u8>(m));
    }
    // Each step multiplies p by 3 and divides q by 3, so q stays the inverse of p while p visits
    // all 255 nonzero values. The first step gives p = 3 and q = 0xF6, from which forward[3]
    // becomes 0x7B.
    u8 p = 1, q = 1;
    do {
      p = static_cast<u8>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
      q ^= static_cast<u8>(q << 1);
      q ^= static_cast<u8>(q << 2);
      q ^= static_cast<u8>(q << 4);
      if (q & 0x80) q ^= 0x09;
      forward[p] = static_cast<u8>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the loop never reaches it, so its entry is the affine constant
    // alone.
    forward[0] = 0x63;
    for (int i = 0; i < 256; ++i) inverse[forward[i]] = static_cast<u8>(i);
  }
};

const SBoxes &sboxes() {
  // Built on the first call, with the thread-safe initialisation C++ gives local statics, then
  // shared by all Aes256 objects.
  static const SBoxes boxes;
  return boxes;
}

u32 sub_word(u32 w) {
  const u8 *s = sboxes().forward;
  return static_cast<u32>(s[w >> 24]) << 24 | static_cast<u32>(s[(w >> 16) & 0xFF]) << 16 |
         static_cast<u32>(s[(w >> 8) & 0xFF]) << 8 | s[w & 0xFF];
}

void add_round_key(u8 *state, const u32 *key) {
  for (int c = 0; c < 4; ++c) {
    state[4 * c] ^= static_cast<u8>(key[c] >> 24);
    state[4 * c + 1] ^= static_cast<u8>(key[c] >> 16);
    state[4 * c + 2] ^= static_cast<u8>(key[c] >> 8);
    state[4 * c + 3] ^= static_cast<u8>(key[c]);
  }
}

// The factors form the first row of a matrix whose next rows are each rotated one place right: 2,
// 3, 1, 1 is followed by 1, 2, 3, 1. The inputs are copied first because col is overwritten as it
// goes.
void mix_column(u8 *col, u8 m0, u8 m1, u8 m2, u8 m3) {
  const auto &t = sboxes().times;
  const u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
  col[0] = t[m0][a0] ^ t[m1][a1] ^ t[m2][a2] ^ t[m3][a3];
  col[1] = t[m3][a0] ^ t[m0][a1] ^ t[m1][a2] ^ t[m2][a3];
  col[2] = t[m2][a0] ^ t[m3][a1] ^ t[m0][a2] ^ t[m1][a3];
  col[3] = t[m1][a0] ^ t[m2][a1] ^ t[m3][a2] ^ t[m0][a3];
}

// SubBytes and ShiftRows (or their inverses) in one pass.
void substitute_and_shift(u8 *state, const u8 *box, bool inverse) {
  u8 out[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      // Row r takes its byte from r columns further right, or further left for the inverse. For c
      // = 0 and r = 1 that is column 1 or column 3; the + 4 keeps the operand from going negative.
      const int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
      out[4 * c + r] = box[state[4 * from + r]];
    }
  }
  memcpy(state, out, 16);
}

u32 inv_mix_word(u32 w) {
  u8 col[4] = {static_cast<u8>(w >> 24), static_cast<u8>(w >> 16), static_cast<u8>(w >> 8),
               static_cast<u8>(w)};
  mix_column(col, 14, 11, 13, 9);
  return static_cast<u32>(col[0]) << 24 | static_cast<u32>(col[1]) << 16 |
         static_cast<u32>(col[2]) << 8 | col[3];
}

// Whole blocks with the AES instructions, over the same round keys as the
// table form (the decryption keys are those of the equivalent inverse
// cipher, as the instructions expect).
__attribute__((target("aes,sse2"))) void transform_blocks_ni(const u32 *round_keys, u8 *buffer,
                                                             u32 blocks, bool decrypt) {
  __m128i keys[15];
  for (int r = 0; r < 15; ++r) {
    u8 bytes[16];
    for (int c = 0; c < 4; ++c) {
      const u32 w = round_keys[4 * r + c];
      // The instructions take key bytes in memory order, so each word is written out top byte
      // first.
      bytes[4 * c] = static_cast<u8>(w >> 24);
      bytes[4 * c + 1] = static_cast<u8>(w >> 16);
      bytes[4 * c + 2] = static_cast<u8>(w >> 8);
      bytes[4 * c + 3] = static_cast<u8>(w);
    }
    keys[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    // explicit_bzero is used because a plain memset of a buffer about to die may be optimised
    // away.
    explicit_bzero(bytes, sizeof bytes);
  }
  for (u32 i = 0; i < blocks; ++i) {
    __m128i *at = reinterpret_cast<__m128i *>(buffer + 16 * i);
    // The unaligned load and store let callers pass a buffer at any address.
    __m128i state = _mm_xor_si128(_mm_loadu_si128(at), keys[0]);
    if (decrypt) {
      for (int r = 1; r < 14; ++r) state = _mm_aesdec_si128(state, keys[r]);
      state = _mm_aesdeclast_si128(state, keys[14]);
    } else {
      for (int r = 1; r < 14; ++r) state = _mm_aesenc_si128(state, keys[r]);
      state = _mm_aesenclast_si128(state, keys[14]);
    }
    _mm_storeu_si128(at, state);
  }
  explicit_bzero(keys, sizeof keys);
}

// Must be checked before transform_blocks_ni is called, as a processor without these instructions
// would fault on them.
bool has_aes_instructions() {
  static const bool present = __builtin_cpu_supports("aes");
  return present;
}

}  // namespace

Aes256::Aes256()
    : encRoundKeys(new u32[60]()), decRoundKeys(new u32[60]()), keyBytes(new u8[32]()) {}

Aes256::~Aes256() {
  // The keys are cleared before the memory goes back to the heap, where they would otherwise
  // linger.
  Wipe();
  delete[] encRoundKeys;
  delete[] decRoundKeys;
  delete[] keyBytes;
}

void Aes256::Wipe() {
  explicit_bzero(keyBytes, 32);
  explicit_bzero(encRoundKeys, 60 * sizeof(u32));
  explicit_bzero(decRoundKeys, 60 * sizeof(u32));
}

void Aes256::ExpandKey() {
  u32 *w = encRoundKeys;
  for (int i = 0; i < 8; ++i) {
    w[i] = static_cast<u32>(keyBytes[4 * i]) << 24 | static_cast<u32>(keyBytes[4 * i + 1]) << 16 |
           static_cast<u32>(keyBytes[4 * i + 2]) << 8 | keyBytes[4 * i + 3];
  }
  u8 rcon = 1;
  for (int i = 8; i < 60; ++i) {
    u32 t = w[i - 1];
    // Every eighth word is rotated, substituted and given a round constant; the word halfway
    // between is only substituted. The constant is used seven times, at i = 8 to 56, running from
    // 1 to 0x40.
    if (i % 8 == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (static_cast<u32>(rcon) << 24);
      rcon = xtime(rcon);
    } else if (i % 8 == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - 8] ^ t;
  }
  for (int round = 0; round <= 14; ++round) {
    for (int c = 0; c < 4; ++c) {
      // Decryption takes the round keys backwards: its round 0 uses words 56 to 59 and its round
      // 14 words 0 to 3. The inner keys go through the inverse column mix, which is linear, so
      // decryption can mix the state before adding the key.
      const u32 word = encRoundKeys[4 * (14 - round) + c];
      decRoundKeys[4 * round + c] = (round == 0 || round == 14) ? word : inv_mix_word(word);
    }
  }
}

void Aes256::SetKey(const char *password) {
  Wipe();
  // Characters past the 32nd wrap round, so the 33rd is XORed onto byte 0. Wipe must run first
  // because the XOR builds on what is there. A null or empty password leaves all bytes zero at
  // this point.
  for (size_t i = 0; password && password[i]; ++i) keyBytes[i % 32] ^= static_cast<u8>(password[i]);
  XorScrambleBuffer(keyBytes, 0, 32);
  ExpandKey();
  if (keySource) keySource->KeyChanged("");
}

void Aes256::SetKeyFromSource(u32 a, u32 b) {
  // Without a source the previous key stays in force.
  if (!keySource) return;
  Wipe();
  keySource->FillKey(a, b, keyBytes, 32);
  ExpandKey();
}

void Aes256::EncryptBlock(const u8 *in, u8 *out) const {
  u8 state[16];
  memcpy(state, in, 16);
  add_round_key(state, encRoundKeys);
  for (int round = 1; round <= 14; ++round) {
    substitute_and_shift(state, sboxes().forward, false);
    // The last round has no column mix, matching the separate last-round instruction in
    // transform_blocks_ni.
    if (round < 14) {
      for (int c = 0; c < 4; ++c) mix_column(state + 4 * c, 2, 3, 1, 1);
    }
    add_round_key(state, encRoundKeys + 4 * round);
  }
  memcpy(out, state, 16);
}

void Aes256::DecryptBlock(const u8 *in, u8 *out) const {
  u8 state[16];
  memcpy(state, in, 16);
  add_round_key(state, decRoundKeys);
  for (int round = 1; round <= 14; ++round) {
    substitute_and_shift(state, sboxes().inverse, true);
    if (round < 14) {
      for (int c = 0; c < 4; ++c) mix_column(state + 4 * c, 14, 11, 13, 9);
    }
    add_round_key(state, decRoundKeys + 4 * round);
  }
  memcpy(out, state, 16);
}

int Aes256::Encrypt(u8 *buffer, u32 length) {
  const u32 whole = length / 16;
  // Both branches must give the same bytes, so that data encrypted on one processor can be
  // decrypted on another.
  if (has_aes_instructions()) {
    transform_blocks_ni(encRoundKeys, buffer, whole, false);
  } else {
    for (u32 i = 0; i < whole; ++i) EncryptBlock(buffer + 16 * i, buffer + 16 * i);
  }
  if (length % 8) XorScrambleBuffer(buffer + 16 * whole, 0, length % 8);
  return 0;
}

int Aes256::Decrypt(u8 *buffer, u32 length) {
  const u32 whole = length / 16;
  if (has_aes_instructions()) {
    transform_blocks_ni(decRoundKeys, buffer, whole, true);
  } else {
    for (u32 i = 0; i < whole; ++i) DecryptBlock(buffer + 16 * i, buffer + 16 * i);
  }
  if (length % 8) XorScrambleBuffer(buffer + 16 * whole, 0, length % 8);
  return 0;
}
