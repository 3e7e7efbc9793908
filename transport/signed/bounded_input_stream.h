// BoundedInputStream: a window over the next `limit` bytes of another input
// stream. Reading a packet body through it keeps a reader inside the body,
// and what the reader left unread can be skipped, so the stream stays in
// step with the packet lengths that locate the payload.
#pragma once

#include "platform/types.h"
#include "transport/streams/input_stream.h"

class BoundedInputStream final : public IInputStream {
 public:
  // src is borrowed and read from its current position.
  BoundedInputStream(IInputStream *src, u64 limit) : src_(src), limit_(limit) {}

  u64 Remaining() const { return limit_ - consumed_; }

  // Leaves the source open: it belongs to the caller.
  u32 Close() override { return INPUT_OK; }
  u32 Available(u64 *out) override;
  u32 Read(void *buf, u64 len, u64 *got) override;
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override;
  // Forward from the position only (whence 1, offset 0 .. Remaining());
  // other moves are not implemented (6), a move past the window gives 13.
  u32 Seek(i64 offset, int whence) override;
  // The position inside the window.
  u32 Tell(u64 *out) override;

 private:
  IInputStream *src_;
  u64 limit_;
  u64 consumed_ = 0;
};
