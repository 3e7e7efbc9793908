// Eight independent SHA-1 compressions at once, one block each, in the
// eight 32-bit lanes of AVX2 registers: for servers that sign and check many
// short messages, where one block of each is all there is to hash.
#include <cpuid.h>
#include <immintrin.h>

#include "platform/sha1.h"

namespace {

using Lanes = __m256i;

__attribute__((target("avx2"))) inline Lanes rotl(Lanes value, int bits) {
  return _mm256_or_si256(_mm256_slli_epi32(value, bits), _mm256_srli_epi32(value, 32 - bits));
}

__attribute__((target("avx2"))) inline Lanes add(Lanes a, Lanes b) {
  return _mm256_add_epi32(a, b);
}

// Words first .. first+7 of the eight blocks, big-endian, into out[0..7]:
// out[t] holds word first+t of lane i's block in lane i. Each block's eight
// words are loaded as one vector and byte-swapped, then the 8 x 8 words are
// transposed: rows interleaved by words, then by word pairs, so that each
// 128-bit half holds one word of four rows; the halves are paired last.
__attribute__((target("avx2"))) inline void load_words_transposed(const u8 *const blocks[SHA1_LANES],
                                                                  int first, Lanes out[8]) {
  const Lanes swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                      1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  Lanes rows[8], pairs[8], quads[8];
  for (size_t lane = 0; lane < SHA1_LANES; ++lane) {
    const Lanes words = _mm256_loadu_si256(reinterpret_cast<const Lanes *>(blocks[lane] + 4 * first));
    rows[lane] = _mm256_shuffle_epi8(words, swap);
  }
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    quads[i] = _mm256_unpacklo_epi64(pairs[i], pairs[i + 2]);
    quads[i + 1] = _mm256_unpackhi_epi64(pairs[i], pairs[i + 2]);
    quads[i + 2] = _mm256_unpacklo_epi64(pairs[i + 1], pairs[i + 3]);
    quads[i + 3] = _mm256_unpackhi_epi64(pairs[i + 1], pairs[i + 3]);
  }
  for (int t = 0; t < 4; ++t) {
    out[t] = _mm256_permute2x128_si256(quads[t], quads[t + 4], 0x20);
    out[t + 4] = _mm256_permute2x128_si256(quads[t], quads[t + 4], 0x31);
  }
}

}  // namespace

bool sha1_lanes_supported() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
  if (!osxsave || !avx) return false;
  // The operating system keeps the upper halves of the vector registers.
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ebx & (1u << 5);
}

__attribute__((target("avx2"))) void sha1_compress_lanes(u32 state[5][SHA1_LANES],
                                                         const u8 *const blocks[SHA1_LANES]) {
  Lanes w[16];
  load_words_transposed(blocks, 0, w);
  load_words_transposed(blocks, 8, w + 8);
  Lanes h[5];
  for (int i = 0; i < 5; ++i) h[i] = _mm256_loadu_si256(reinterpret_cast<const Lanes *>(state[i]));
  Lanes a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

  // Unrolled whole, the schedule's words are registers, not a stack array
  // indexed at run time.
#pragma GCC unroll 80
  for (int t = 0; t < 80; ++t) {
    Lanes wt;
    if (t < 16) {
      wt = w[t];
    } else {
      wt = rotl(_mm256_xor_si256(_mm256_xor_si256(w[(t - 3) & 15], w[(t - 8) & 15]),
                                 _mm256_xor_si256(w[(t - 14) & 15], w[t & 15])),
                1);
      w[t & 15] = wt;
    }
    Lanes f, k;
    if (t < 20) {
      f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
      k = _mm256_set1_epi32(0x5A827999);
    } else if (t < 40) {
      f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
      k = _mm256_set1_epi32(0x6ED9EBA1);
    } else if (t < 60) {
      f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_and_si256(d, _mm256_or_si256(b, c)));
      k = _mm256_set1_epi32(static_cast<int>(0x8F1BBCDCu));
    } else {
      f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
      k = _mm256_set1_epi32(static_cast<int>(0xCA62C1D6u));
    }
    const Lanes next = add(add(rotl(a, 5), f), add(add(e, k), wt));
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = next;
  }

  h[0] = add(h[0], a);
  h[1] = add(h[1], b);
  h[2] = add(h[2], c);
  h[3] = add(h[3], d);
  h[4] = add(h[4], e);
  for (int i = 0; i < 5; ++i) _mm256_storeu_si256(reinterpret_cast<Lanes *>(state[i]), h[i]);
}
