// Sample contents for test archives (see sample_data.h).
#include "update/rar/testgen/sample_data.h"

#include <cmath>
#include <random>
#include <string>

// Generates repeatable contents: a given size and seed produce the same bytes, because the output
// of std::mt19937 is fixed by the standard. The generators append whole pieces until size is
// reached and then cut to exactly size, which is why they reserve a little more than size.
std::vector<u8> sample_text(size_t size, u32 seed) {
  static const char *const words[] = {"update", "module", "engine", "version", "server", "the",
                                      "archive", "signature", "[SETUP]", "file=", "\n", "level=3",
                                      "0x", "=", "  ", "component", "x86", "date=2025-04-12"};
  std::mt19937 rng(seed);
  std::vector<u8> out;
  out.reserve(size + 32);
  while (out.size() < size) {
    const std::string w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 7 == 0 ? '\n' : ' ');
    if (rng() % 50 == 0) out.push_back(static_cast<u8>('0' + rng() % 10));
  }
  out.resize(size);
  return out;
}

std::vector<u8> sample_binary(size_t size, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (out.size() > 64 && rng() % 3 == 0) {
      // back never reaches before the start. n may exceed it, and the copy then overlaps itself:
      // back 1 repeats the last byte n times.
      const size_t back = 1 + rng() % std::min<size_t>(out.size(), 300000);
      const size_t n = 2 + rng() % 40;
      for (size_t i = 0; i < n; ++i) out.push_back(out[out.size() - back]);
    } else {
      for (int i = static_cast<int>(rng() % 16); i >= 0; --i) out.push_back(static_cast<u8>(rng()));
    }
  }
  out.resize(size);
  return out;
}

std::vector<u8> sample_audio(size_t size) {
  std::vector<u8> out;
  out.reserve(size + 4);
  for (size_t i = 0; out.size() < size; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    for (double hz : {440.0, 660.0}) {
      const i16 s = static_cast<i16>(9000.0 * std::sin(6.283185307 * hz * t));
      // Low byte first, two tones in turn, so a frame is 4 bytes: a sample of -2 becomes FE FF.
      out.push_back(static_cast<u8>(s));
      out.push_back(static_cast<u8>(static_cast<u16>(s) >> 8));
    }
  }
  out.resize(size);
  return out;
}
