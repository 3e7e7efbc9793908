// VeltraInputStream: an input stream over a file that somebody else opened
// and closes. The signature check reads the loader module through it from
// the file's current position; the stream never opens or closes the file.
#pragma once

#include "platform/qor_file.h"
#include "transport/streams/input_stream.h"

class VeltraInputStream : public IInputStream {
 public:
  VeltraInputStream() = default;
  ~VeltraInputStream() override { file_ = nullptr; }

  // Detaches without closing.
  u32 Close() override;
  u32 Available(u64 *out) override;
  // Without a file: 0 bytes and status 0.
  u32 Read(void *buf, u64 len, u64 *got) override;
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override;
  u32 Seek(i64 offset, int whence) override;
  u32 Tell(u64 *out) override;
  // 11 when a file is attached, 13 for none.
  virtual u32 SetFile(_qor_file_t_ *file);

 private:
  _qor_file_t_ *file_ = nullptr;
};
