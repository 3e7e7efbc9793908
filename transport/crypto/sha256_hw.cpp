// SHA-256 blocks on the x86 SHA extensions (SHA-NI with SSSE3/SSE4.1). The
// state is kept as the register pairs ABEF and CDGH that the round
// instruction works on; each step runs four rounds and extends the schedule.
#include <cpuid.h>
#include <immintrin.h>

#include "transport/crypto/sha256_impl.h"

// Reads the feature bits from CPUID leaves 1 and 7. The leaf 1 results are saved first, because
// the second query overwrites ecx. A CPU without either leaf counts as unsupported.
bool sha256_hw_supported() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The target attribute enables these instructions for this function alone, so call it only after
// sha256_hw_supported has returned true.
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_hw(u32 h[8], const u8 *blocks,
                                                                    size_t count) {
  // Reverses the bytes within each 32-bit lane, as message words are big-endian: bytes 00 01 02 03
  // become 0x00010203.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (size_t b = 0; b < count; ++b, blocks += 64) {
    const __m128i abef = state0, cdgh = state1;
    // A ring of the last four schedule vectors, indexed modulo 4, so 16 words are enough for all
    // 64 rounds.
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * g)),
                                byte_swap);
      }
      const __m128i cur = m[g & 3];
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha256K + 4 * g)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Finishes the vector for the next step: g = 3 makes words 16 to 19 and g = 14 makes the
      // last, 60 to 63. It needs m[(g - 1) & 3] unchanged, so it must come before the msg1 step
      // below.
      if (g >= 3 && g <= 14) {
        __m128i next = _mm_add_epi32(m[(g + 1) & 3], _mm_alignr_epi8(cur, m[(g - 1) & 3], 4));
        m[(g + 1) & 3] = _mm_sha256msg2_epu32(next, cur);
      }
      // Each round instruction uses only the low two words of msg, so the upper two are moved down
      // for the second pair of rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Prepares the oldest use of this slot for completion two steps later; g = 12 prepares the
      // slot that g = 14 finishes.
      if (g >= 1 && g <= 12) m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], cur);
    }
    // Adds the state from before the block, which SHA-256 requires after its 64 rounds.
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);      // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);   // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), state1);
}
