// The mail parser's chunk step: every full decode buffer of a leaf body is
// checked against its transfer encoding, decoded in place, shown to the
// callback (event 13) and copied into the parser's memory when retained.
#include <cstring>

#include "daemon/protect/mail/antispam/as_result.h"
#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

// Takes one filled decode buffer of a leaf through check, decoding, callback and retention.
// AsDecodeState carries the decoders, the encoding and the invalid mark from chunk to chunk, while
// anomaly bits gather on the leaf. A body that fails the check on its first chunk is delivered
// raw, and a non-zero result from the event skips retention and goes back to the caller.
enum : u32 { k7bit = 1, kQuotedPrintable = 4, kBase64 = 5 };

constexpr u32 kEncodedLineLimit = 76, kLineLimit = 998;

}  // namespace

u32 AsMailParser::DeliverChunk(AsLeafBody *leaf, AsHeaderSection *header, AsDecodeState *state,
                               size_t used) {
  u8 *output = decode_;
  // The input sits kDecodeHeadroom bytes into the buffer, so base64 output written from the start
  // of decode_ does not overtake bytes still to be read.
  state->data = decode_ + kDecodeHeadroom;
  state->data_end = state->data + used;
  bool first = state->first_chunk;
  u8 &anomalies = leaf->encoding_anomalies;
  u32 encoding = state->encoding;
  bool encoded = encoding == kQuotedPrintable || encoding == kBase64;
  if (state->longest_line > (encoded ? kEncodedLineLimit : kLineLimit))
    anomalies |= AS_BODY_LONG_LINE;
  // Only the first chunk can rule out decoding; nothing here clears invalid, so later chunks then
  // pass undecoded too.
  if (encoded && first &&
      !(encoding == kBase64 ? IsBase64 : IsQuotedPrintable)(state->data, state->data_end)) {
    state->invalid = 1;
    leaf->flags |= AS_NODE_NOT_DECODED;
    message_flags |= 0x20;
  }
  if (encoding == kQuotedPrintable && !state->invalid) {
    DecoderStart(&state->qp, state->data, first);
    QpDecode(&state->qp, state->data, state->data_end);
    state->data = state->qp.start;
    state->data_end = state->qp.out;
    anomalies |= state->qp.flags;
  } else if (encoding == kBase64 && !state->invalid) {
    // Pending characters of the last chunk may decode ahead of this one's.
    DecoderStart(&state->base64, output, first);
    Base64Decode(&state->base64, state->data, state->data_end);
    if (state->last_chunk) Base64Flush(&state->base64);
    state->data = state->base64.start;
    state->data_end = state->base64.out;
    anomalies |= state->base64.flags;
  } else if (encoding == k7bit) {
    if (!Is7bit(state->data, state->data_end)) anomalies |= AS_BODY_BAD_CHARACTER;
  } else if (!encoded) {
    if (!Is8bit(state->data, state->data_end)) anomalies |= AS_BODY_BAD_CHARACTER;
  }
  // Cleared before each event, so the callback has to ask again for every chunk it wants kept.
  state->retain = 0;
  u32 r = Raise(13, leaf, header, state);
  size_t size = static_cast<size_t>(state->data_end - state->data);
  if (!r && state->retain) {
    auto *chunk = static_cast<AsRetained *>(Charge(sizeof(AsRetained) + size));
    // New chunks go to the head of the parser's list; first_retained and last_retained bound the
    // leaf's stretch, walked from last to first through older.
    chunk->older = retained_;
    chunk->size = static_cast<u32>(size);
    memcpy(chunk->data(), state->data, size);
    retained_ = chunk;
    memory_in_use_ += chunk->size + kChunkOverhead;
    if (memory_in_use_ > peak_memory_) peak_memory_ = memory_in_use_;
    if (!leaf->first_retained) leaf->first_retained = chunk;
    leaf->last_retained = chunk;
  } else if (!r) {
    state->not_retained = 1;
  }
  state->first_chunk = 0;
  return r;
}
