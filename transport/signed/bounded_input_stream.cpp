// A window of fixed length over another input stream.
#include "transport/signed/bounded_input_stream.h"

namespace {

// Hands each segment on as coming from the window.
struct WindowPass {
  // Given to the writer in place of the source, so the writer sees the stream its caller was
  // reading.
  IInputStream *window;
  InputSegmentWriter writer;
  void *closure;
};

u32 pass_segment(IInputStream *, void *closure, const u8 *segment, u64 offset, u64 len,
                 u64 *written) {
  auto *pass = static_cast<WindowPass *>(closure);
  return pass->writer(pass->window, pass->closure, segment, offset, len, written);
}

}  // namespace

u32 BoundedInputStream::Available(u64 *out) {
  if (!src_) return INPUT_E_NO_STREAM;
  u64 available = 0;
  // Read into a local, so *out stays untouched when the source fails.
  const u32 status = src_->Available(&available);
  if (status != INPUT_OK) return status;
  *out = available < Remaining() ? available : Remaining();
  return INPUT_OK;
}

u32 BoundedInputStream::Read(void *buf, u64 len, u64 *got) {
  *got = 0;
  if (!src_) return INPUT_E_NO_STREAM;
  // With a limit of 10 and 7 consumed, a request for 8 becomes 3. At the window's end the read
  // succeeds with no bytes and leaves the source alone.
  if (len > Remaining()) len = Remaining();
  if (len == 0) return INPUT_OK;
  u64 n = 0;
  const u32 status = src_->Read(buf, len, &n);
  // Keeps consumed_ within limit_; beyond it the unsigned Remaining() would wrap. Bytes delivered
  // along with an error status are counted too.
  if (n > len) n = len;
  consumed_ += n;
  *got = n;
  return status;
}

u32 BoundedInputStream::ReadSegments(InputSegmentWriter writer, void *closure, u64 count,
                                     u64 *got) {
  *got = 0;
  if (!src_) return INPUT_E_NO_STREAM;
  if (count > Remaining()) count = Remaining();
  if (count == 0) return INPUT_OK;
  WindowPass pass{this, writer, closure};
  u64 n = 0;
  const u32 status = src_->ReadSegments(pass_segment, &pass, count, &n);
  if (n > count) n = count;
  consumed_ += n;
  *got = n;
  return status;
}

u32 BoundedInputStream::Seek(i64 offset, int whence) {
  if (!src_) return INPUT_E_NO_STREAM;
  if (whence != 1 || offset < 0) return INPUT_E_NOT_IMPLEMENTED;
  // The sign is tested first, because a negative offset would turn into a huge unsigned one here.
  if (static_cast<u64>(offset) > Remaining()) return INPUT_E_ARGUMENT;
  const u32 status = src_->Seek(offset, 1);
  // Counted only once the source has moved, so both positions stay in step.
  if (status == INPUT_OK) consumed_ += static_cast<u64>(offset);
  return status;
}

u32 BoundedInputStream::Tell(u64 *out) {
  *out = consumed_;
  return INPUT_OK;
}
