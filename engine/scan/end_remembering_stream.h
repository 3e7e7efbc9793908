// The end-of-file memory of the file streams a scan reads its object
// through. A module reads its object in blocks until a read gives nothing,
// so a file smaller than a block would be asked for its end twice. The scan
// takes the file as it was when a read met its end: another read there
// gives 0 without asking the file again until the stream is positioned,
// written, reopened or closed. Streams that others read (a log followed as
// it grows) keep asking the file each time.
#pragma once

#include <type_traits>

#include "platform/types.h"
#include "transport/streams/file_stream.h"

template <typename FileStream>
class EndRememberingStream final : public FileStream {
  static_assert(std::is_base_of_v<CFileStream, FileStream>);

 public:
  i64 Read(i64 offset, void *buf, u64 len) override {
    if (end_ >= 0 && len > 0 && (offset == -1 || offset == end_)) return 0;
    const i64 n = FileStream::Read(offset, buf, len);
    // A seek by 0 from the current position answers from the stream's own
    // record of it.
    if (n >= 0 && static_cast<u64>(n) < len && this->ReadHitEnd()) end_ = FileStream::Seek(0, 1);
    return n;
  }
  i64 Write(i64 offset, const void *data, u64 len) override {
    end_ = -1;
    return FileStream::Write(offset, data, len);
  }
  i64 Seek(i64 offset, int whence) override {
    end_ = -1;
    return FileStream::Seek(offset, whence);
  }
  int Open(u32 mode) override {
    end_ = -1;
    return FileStream::Open(mode);
  }
  int Close() override {
    end_ = -1;
    return FileStream::Close();
  }

 private:
  i64 end_ = -1;  // where the last read met the end of the file, or -1
};
