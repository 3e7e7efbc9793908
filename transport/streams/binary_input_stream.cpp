// The standard segment writers and the big-endian reader over another input
// stream.
#include <cstring>

#include "transport/streams/input_stream.h"

// closure is the start of the destination, and the segment lands at its own offset from there. No
// size is known here, so the caller must ask for no more bytes than the buffer holds.
u32 CopySegmentToBuffer(IInputStream *, void *closure, const u8 *segment, u64 offset, u64 len,
                        u64 *written) {
  if (!closure) return INPUT_E_ARGUMENT;
  // memcpy must not be given null pointers even for zero bytes, so an empty segment is skipped.
  if (len) memcpy(static_cast<u8 *>(closure) + offset, segment, len);
  *written = len;
  return INPUT_OK;
}

// Reports the whole segment as taken, so ReadSegments moves forward and counts the bytes without
// storing them.
u32 DiscardSegment(IInputStream *, void *, const u8 *, u64, u64 len, u64 *written) {
  *written = len;
  return INPUT_OK;
}

// src_ stays set, so later calls still go to the closed source and return its status.
u32 BinaryInputStream::Close() { return src_ ? src_->Close() : INPUT_E_NO_STREAM; }

u32 BinaryInputStream::Available(u64 *out) {
  return src_ ? src_->Available(out) : INPUT_E_NO_STREAM;
}

u32 BinaryInputStream::Seek(i64 offset, int whence) {
  return src_ ? src_->Seek(offset, whence) : INPUT_E_NO_STREAM;
}

u32 BinaryInputStream::Tell(u64 *out) { return src_ ? src_->Tell(out) : INPUT_E_NO_STREAM; }

// Replaces the pointer without closing the earlier stream. After a null, the other calls return
// INPUT_E_NO_STREAM.
u32 BinaryInputStream::SetInputStream(IInputStream *src) {
  src_ = src;
  return INPUT_OK;
}

u32 BinaryInputStream::Read(void *buf, u64 len, u64 *got) {
  *got = 0;
  if (!src_) return INPUT_E_NO_STREAM;
  u64 total = 0;
  while (total < len) {
    u64 n = 0;
    const u32 status = src_->Read(static_cast<u8 *>(buf) + total, len - total, &n);
    if (status != INPUT_OK) {
      *got = total;
      // With 4 of 10 bytes read, INPUT_E_NO_DATA_YET becomes success with a count of 4. Other
      // errors are returned as they are, with the count still in *got.
      return status == INPUT_E_NO_DATA_YET && total > 0 ? INPUT_OK : status;
    }
    // Success with zero bytes means the end; without this the loop would never finish.
    if (n == 0) break;
    // A source never delivers more than asked; trust no more than that.
    total += n < len - total ? n : len - total;
  }
  *got = total;
  return INPUT_OK;
}

namespace {

// Passes each segment of the wrapped stream to the caller's writer as if it
// came from the outer stream, continuing the offsets of earlier passes.
struct SegmentPass {
  IInputStream *outer;
  InputSegmentWriter writer;
  void *closure;
  // Bytes passed on by earlier passes. After a pass of 4096 bytes, a segment at offset 0 reaches
  // the writer as 4096 and doesn't overwrite the first one.
  u64 base;
  // Keeps the writer's own status, so the loop stops on a refusal even if the source reports
  // success.
  u32 last_status;
};

u32 pass_segment(IInputStream *, void *closure, const u8 *segment, u64 offset, u64 len,
                 u64 *written) {
  auto *pass = static_cast<SegmentPass *>(closure);
  pass->last_status =
      pass->writer(pass->outer, pass->closure, segment, pass->base + offset, len, written);
  return pass->last_status;
}

}  // namespace

// *got is set only on success; after an error the writer may already have received segments.
u32 BinaryInputStream::ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) {
  if (!src_) return INPUT_E_NO_STREAM;
  SegmentPass pass{this, writer, closure, 0, INPUT_OK};
  u64 total = 0;
  while (total < count) {
    u64 n = 0;
    const u32 status = src_->ReadSegments(pass_segment, &pass, count - total, &n);
    if (status == INPUT_E_NO_DATA_YET) {
      if (total == 0) return status;
      break;
    }
    if (status != INPUT_OK) return status;
    total += n < count - total ? n : count - total;
    pass.base = total;
    if (n == 0 || pass.last_status != INPUT_OK) break;
  }
  *got = total;
  return INPUT_OK;
}

// Turns an early end into INPUT_E_SHORT. The bytes read until then are consumed and already in
// out.
u32 BinaryInputStream::ReadExact(void *out, u64 len) {
  u64 got = 0;
  const u32 status = Read(out, len, &got);
  if (status != INPUT_OK) return status;
  return got < len ? INPUT_E_SHORT : INPUT_OK;
}

u32 BinaryInputStream::Read8(u8 *out) { return ReadExact(out, 1); }
u32 BinaryInputStream::Read16Raw(u16 *out) { return ReadExact(out, 2); }
u32 BinaryInputStream::Read32Raw(u32 *out) { return ReadExact(out, 4); }
u32 BinaryInputStream::Read64Raw(u64 *out) { return ReadExact(out, 8); }

u32 BinaryInputStream::ReadBoolean(bool *out) {
  u8 v = 0;
  const u32 status = Read8(&v);
  if (status == INPUT_OK) *out = v != 0;
  return status;
}

u32 BinaryInputStream::Read16(u16 *out) {
  const u32 status = Read16Raw(out);
  // On a little-endian host the bytes 01 02 load as 0x0201 and become 0x0102. A failed read is
  // left unswapped.
  if (status == INPUT_OK) *out = __builtin_bswap16(*out);
  return status;
}

u32 BinaryInputStream::Read32(u32 *out) {
  const u32 status = Read32Raw(out);
  if (status == INPUT_OK) *out = __builtin_bswap32(*out);
  return status;
}

u32 BinaryInputStream::Read64(u64 *out) {
  const u32 status = Read64Raw(out);
  if (status == INPUT_OK) *out = __builtin_bswap64(*out);
  return status;
}
