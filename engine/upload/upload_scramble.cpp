// The upload scrambler: a fixed key text and two byte constants, which the
// receiving service applies in reverse. It hides data from casual reading
// on the way; it protects nothing.
#include <cstring>

#include "engine/upload/upload.h"

namespace {

constexpr char kKey[] =
    "m'h:cvD5!1X'Eo.;A(>NwydAA%Lz6VSOzi+u|sOj9Bp)aX!1:tOLv47m<+q$O~,hz}Osne"
    "^Y9fRh*077L07V~xCakp4S:jedN.%Zav{lK|b'yTg:}pBJ5]1arrC>Esv58I`:-8@bfwRx"
    "'u=MqS5sAWQzNZ@$UF'l&*j>X:@+(usTQPh_b_3NC5olKQ{xN49Ww}F/N;,]g30h+4";
constexpr size_t kKeyLength = sizeof kKey - 1;
static_assert(kKeyLength == 206, "the key text has 206 characters");

constexpr u8 kBinaryXor = 0x5C;
constexpr u8 kBinaryBase = 0xA7;

}  // namespace

void upload_scramble(u8 *buf, size_t len, u64 position, int binary) {
  size_t at = static_cast<size_t>(position % kKeyLength);
  for (size_t i = 0; i < len; ++i) {
    const u8 k = static_cast<u8>(kKey[at]);
    if (binary) {
      buf[i] = static_cast<u8>(static_cast<u8>(kBinaryBase - (buf[i] ^ kBinaryXor)) ^ k);
    } else if (buf[i] != k) {
      buf[i] ^= k;
    }
    if (++at == kKeyLength) at = 0;
  }
}
