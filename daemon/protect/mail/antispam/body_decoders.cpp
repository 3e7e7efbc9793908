// Quoted-printable and base64 decoding in place, and the encoding checks.
#include "daemon/protect/mail/antispam/body_decoders.h"

namespace {

// Both decoders write over the buffer they read, which works as long as the output position stays
// at or behind the input. They sort bytes with 256-entry tables filled by constructors.
// Quoted-printable looks ahead only within one call, while base64 keeps an unfinished group in its
// state for the next one. DecoderStart has to set the output before each chunk, and Base64Flush
// ends the last. Odd input sets flag bits and does not stop the loop.
constexpr u8 kInvalid = 0xFF, kPad = 0xFE, kSkip = 0xFD;

// The marker values lie above 63, so none can be mistaken for a six-bit digit.
struct Base64Table {
  u8 value[256];
  Base64Table() {
    for (u8 &v : value) v = kInvalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (u8 i = 0; i < 64; i++) value[static_cast<u8>(alphabet[i])] = i;
    value[u8{'='}] = kPad;
    value[u8{'\r'}] = value[u8{'\n'}] = kSkip;
  }
};

const Base64Table kBase64;

// Quoted-printable characters copied as they are: 33-126 but "=".
struct PlainTable {
  bool plain[256] = {};
  PlainTable() {
    for (int c = 33; c <= 126; c++) plain[c] = c != '=';
  }
};

const PlainTable kQpPlain;

// Value of a hexadecimal digit, or -1; lower-case digits are marked.
int HexValue(u8 c, bool *lower) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') {
    *lower = true;
    return c - 'a' + 10;
  }
  return -1;
}

bool IsHex(u8 c) {
  bool lower = false;
  return HexValue(c, &lower) >= 0;
}

// Turns four pending characters into one to three bytes. "QUI=" has the digits 16, 20 and 8: 16 <<
// 2 | 20 >> 4 is 65 (A), 4 << 4 | 8 >> 2 is 66 (B), and the pad ends it.
void DecodeGroup(AsBase64State *state) {
  const u8 *p = state->pending;
  state->pending_count = 0;
  // One digit holds six bits, too few for a byte, so the group is dropped whole; its pending count
  // is already reset.
  if (p[0] == '=' || p[1] == '=') {
    state->flags |= AS_BODY_BAD_GROUP;
    return;
  }
  u8 v0 = kBase64.value[p[0]], v1 = kBase64.value[p[1]];
  *state->out++ = static_cast<u8>(v0 << 2 | v1 >> 4);
  // A pad in third place ends the group whatever the fourth character is: "QQ=A" gives A and sets
  // no flag.
  if (p[2] == '=') return;
  u8 v2 = kBase64.value[p[2]];
  *state->out++ = static_cast<u8>((v1 & 0x0F) << 4 | v2 >> 2);
  if (p[3] == '=') return;
  *state->out++ = static_cast<u8>((v2 & 0x03) << 6 | kBase64.value[p[3]]);
}

}  // namespace

void DecoderStart(AsQpState *state, u8 *data, bool restart) {
  state->start = state->out = data;
  if (restart) state->flags = 0;
}

void DecoderStart(AsBase64State *state, u8 *data, bool restart) {
  state->start = state->out = data;
  if (restart) {
    state->flags = 0;
    state->pending_count = 0;
  }
}

void QpDecode(AsQpState *state, const u8 *in, const u8 *end) {
  u8 *out = state->out;
  // Trailing blanks are removed only down to here: a decoded blank stays.
  u8 *protect = state->start;
  // Drops blanks before a line end, but none below protect.
  auto line_break = [&out, &protect] {
    while (out > protect && (out[-1] == ' ' || out[-1] == '\t')) out--;
  };
  while (in < end) {
    // Most of a body is plain text: copied in one tight loop.
    while (in < end && kQpPlain.plain[*in]) *out++ = *in++;
    if (in == end) break;
    u8 c = *in++;
    if (c == ' ' || c == '\t') {
      *out++ = c;
    } else if (c == '\n') {
      line_break();
      *out++ = '\n';
    } else if (c == '\r') {
      line_break();
      *out++ = '\r';
      if (in < end && *in == '\n') *out++ = *in++;
    } else if (c != '=') {
      if (c < 33 || c > 126) state->flags |= AS_BODY_BAD_CHARACTER;
      *out++ = c;
    } else if (in == end) {
      *out++ = '=';
    } else if (*in == '\n') {
      in++;  // soft line break
    } else if (*in == '\r') {
      in++;
      if (in < end && *in == '\n') in++;
    } else if (!IsHex(*in)) {
      state->flags |= AS_BODY_BAD_ESCAPE;
      *out++ = '=';
      *out++ = *in++;
    } else if (in + 1 == end) {
      *out++ = '=';
      *out++ = *in++;
    } else if (!IsHex(in[1])) {
      state->flags |= AS_BODY_BAD_ESCAPE;
      *out++ = '=';
      *out++ = *in++;
      *out++ = *in++;
    } else {
      bool lower = false;
      // For "=3d" this is 3 << 4 | 13, or 61, the equals sign.
      u8 byte = static_cast<u8>(HexValue(in[0], &lower) << 4 | HexValue(in[1], &lower));
      if (lower) state->flags |= AS_BODY_LOWER_CASE_ESCAPE;
      in += 2;
      *out++ = byte;
      // In "a =20 \n" the floor moves past the decoded blank, so only the last blank is removed
      // and two stay.
      if (byte == ' ' || byte == '\t') protect = out;
    }
  }
  state->out = out;
}

void Base64Decode(AsBase64State *state, const u8 *in, const u8 *end) {
  for (; in < end; in++) {
    u8 value = kBase64.value[*in];
    if (value == kSkip) continue;
    if (value == kInvalid) {
      state->flags |= AS_BODY_BAD_CHARACTER;
      continue;
    }
    // The character is stored, not its value, so that DecodeGroup can still recognize a pad.
    state->pending[state->pending_count++] = *in;
    if (state->pending_count == 4) DecodeGroup(state);
  }
}

void Base64Flush(AsBase64State *state) {
  if (state->pending_count == 0) return;
  // "QU" becomes "QU==" and yields A; a lone "Q" becomes "Q===", which DecodeGroup drops.
  state->flags |= AS_BODY_BAD_GROUP;
  while (state->pending_count < 4) state->pending[state->pending_count++] = '=';
  DecodeGroup(state);
}

bool Is7bit(const u8 *start, const u8 *end) {
  for (; start < end; start++)
    if (*start == 0 || *start > 127) return false;
  return true;
}

bool Is8bit(const u8 *start, const u8 *end) {
  for (; start < end; start++)
    if (*start == 0) return false;
  return true;
}

bool IsQuotedPrintable(const u8 *start, const u8 *end) {
  for (; start < end; start++) {
    u8 c = *start;
    if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

bool IsBase64(const u8 *start, const u8 *end) {
  for (; start < end; start++)
    if (kBase64.value[*start] == kInvalid) return false;
  return true;
}
