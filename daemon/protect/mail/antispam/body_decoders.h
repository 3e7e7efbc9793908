// Decoders for mail bodies: quoted-printable and base64 in place, and the
// checks that tell whether a chunk fits its Content-Transfer-Encoding. The
// decoders are strict about nothing: they decode what they can, keep what
// they cannot, and report it as anomaly bits in their flags.
#pragma once

#include "platform/types.h"

// Anomaly bits of a leaf body (and of the decoders' flags).
enum : u8 {
  AS_BODY_LONG_LINE = 0x01,
  AS_BODY_BAD_CHARACTER = 0x02,
  AS_BODY_LOWER_CASE_ESCAPE = 0x04,
  AS_BODY_BAD_ESCAPE = 0x08,
  AS_BODY_BAD_GROUP = 0x10,
};

struct AsQpState {
  u8 *start;
  u8 *out;
  u8 flags;
};

struct AsBase64State {
  u8 *start;
  u8 *out;
  u8 pending_count;  // 0-3 between calls
  u8 pending[4];
  u8 flags;
};

// Sets start and output to data; restart also clears the flags (and the
// pending base64 characters).
void DecoderStart(AsQpState *state, u8 *data, bool restart);
void DecoderStart(AsBase64State *state, u8 *data, bool restart);

// Decode [in, end) to the state's output position, which must not lie after
// in. Quoted-printable never writes more bytes than it reads; base64 can run
// up to three bytes ahead of its input when pending characters carried over
// from the last chunk, so its output must start that far before the input.
void QpDecode(AsQpState *state, const u8 *in, const u8 *end);
void Base64Decode(AsBase64State *state, const u8 *in, const u8 *end);
// Decodes a pending incomplete group padded with "=" (anomaly bit 4).
void Base64Flush(AsBase64State *state);

// Every byte 1-127.
bool Is7bit(const u8 *start, const u8 *end);
// No NUL byte.
bool Is8bit(const u8 *start, const u8 *end);
// Every byte TAB, LF, CR or 32-126.
bool IsQuotedPrintable(const u8 *start, const u8 *end);
// Every byte in the base64 alphabet, "=", CR or LF.
bool IsBase64(const u8 *start, const u8 *end);
