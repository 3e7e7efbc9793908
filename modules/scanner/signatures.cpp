// The compiled-in signatures: the standard 68-byte antivirus test file and
// a few byte strings of our own. Names, codes and texts live here so that
// the pinned digest of the companion covers them.
#include <cstddef>

#include "modules/scanner/scanner.h"

namespace {

// The standard test string, stored masked so that the companion file does
// not itself carry it; unmasked once, on first use.
constexpr unsigned char kMask = 0x5A;
constexpr unsigned char kMaskedTestString[68] = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

struct TestString {
  unsigned char bytes[sizeof kMaskedTestString];
  TestString() {
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = kMaskedTestString[i] ^ kMask;
  }
};

// Ours: byte strings no ordinary file holds. Codes pick classes and levels
// across the severity bands: 0x41/5, 0x40/1, 0xA1/0, 0x80/7.
constexpr unsigned char kLow[] = "\x7fTROV\x01sig:low-severity-sample\xfe";
constexpr unsigned char kUnknown[] = "\x7fTROV\x02sig:unknown-class-sample\xfe";
constexpr unsigned char kHigh[] = "\x7fTROV\x03sig:high-level-sample\xfe";

constexpr uint32_t code(uint32_t cls, uint32_t level, uint32_t number) {
  return cls << 24 | level << 21 | number;
}

}  // namespace

const ScannerSignature *scanner_signatures(uint32_t *count) {
  static const TestString test_string;
  static const ScannerSignature table[] = {
      {test_string.bytes, sizeof test_string.bytes, u"Test.File.Standard",
       u"standard antivirus test file", code(0x41, 5, 1)},
      {kLow, sizeof kLow - 1, u"Test.Trov.Low", u"own test signature, low level", code(0x40, 1, 2)},
      {kUnknown, sizeof kUnknown - 1, u"Test.Trov.Unknown", u"own test signature, unknown class",
       code(0xA1, 0, 3)},
      {kHigh, sizeof kHigh - 1, u"Test.Trov.High", u"own test signature, high level",
       code(0x80, 7, 4)},
  };
  *count = sizeof table / sizeof table[0];
  return table;
}
