// SHA-1 blocks on the x86 SHA extensions (SHA-NI with SSSE3/SSE4.1). ABCD
// sits in one register with A in the top lane; E travels in the top lane of
// a second one, which sha1nexte folds into the next four schedule words.
#include <cpuid.h>
#include <immintrin.h>

#include "platform/sha1_impl.h"

bool sha1_hw_supported() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

__attribute__((target("sha,ssse3,sse4.1"))) void sha1_blocks_hw(u32 h[5], const u8 *blocks,
                                                                  size_t count) {
  // Reverses all 16 bytes: big-endian words, first word in the top lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
  __m128i e = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);

  for (size_t b = 0; b < count; ++b, blocks += 64) {
    const __m128i abcd_start = abcd, e_start = e;
    __m128i m[4];
    __m128i before = abcd;  // ABCD before the previous four rounds: the next E
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * g)),
                                byte_swap);
      }
      const __m128i cur = m[g & 3];
      e = g == 0 ? _mm_add_epi32(e, cur) : _mm_sha1nexte_epu32(before, cur);
      before = abcd;
      // Words 16..79 in groups of four: msg1, then the xor, then msg2.
      if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], cur);
      switch (g / 5) {
        case 0:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
          break;
        case 1:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
          break;
        case 2:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
          break;
        default:
          abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
          break;
      }
      if (g >= 1 && g <= 16) m[(g - 1) & 3] = _mm_sha1msg1_epu32(m[(g - 1) & 3], cur);
      if (g >= 2 && g <= 17) m[(g - 2) & 3] = _mm_xor_si128(m[(g - 2) & 3], cur);
    }
    e = _mm_sha1nexte_epu32(before, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<u32>(_mm_extract_epi32(e, 3));
}
