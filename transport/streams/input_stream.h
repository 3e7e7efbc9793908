// Read-only sequential input streams with small status results: the
// interface, a big-endian reader over another input stream, and sources over
// a memory block and over an open file. Used by one thread at a time.
#pragma once

#include "platform/param_list.h"
#include "platform/qor_file.h"
#include "platform/types.h"

// Status of every input-stream operation.
enum : u32 {
  INPUT_OK = 0,
  INPUT_E_NOT_OPEN = 2,     // no source
  INPUT_E_NO_DATA_YET = 3,  // nothing available at this moment
  INPUT_E_CLOSE = 4,        // closing the underlying file failed
  INPUT_E_POSITION = 5,     // seek or position query failed
  INPUT_E_NOT_IMPLEMENTED = 6,
  INPUT_E_READ = 9,
  INPUT_E_OPEN = 10,       // the file cannot be opened
  INPUT_E_ATTACHED = 11,   // a source is already attached
  INPUT_E_NO_STREAM = 12,  // no wrapped stream
  INPUT_E_ARGUMENT = 13,   // bad argument or position outside the data
  INPUT_E_SHORT = 15,      // fewer bytes than a fixed-size read needs
};

class IInputStream;

// Takes a segment of a ReadSegments call: offset counts the bytes the call
// handed out before this segment; *written receives the bytes taken.
using InputSegmentWriter = u32 (*)(IInputStream *stream, void *closure, const u8 *segment,
                                   u64 offset, u64 len, u64 *written);

// Copies the segment to closure + offset; closure none gives 13.
u32 CopySegmentToBuffer(IInputStream *stream, void *closure, const u8 *segment, u64 offset, u64 len,
                        u64 *written);
// Takes every segment whole without looking at it.
u32 DiscardSegment(IInputStream *stream, void *closure, const u8 *segment, u64 offset, u64 len,
                   u64 *written);

class IInputStream {
 public:
  IInputStream() = default;
  IInputStream(const IInputStream &) = delete;
  IInputStream &operator=(const IInputStream &) = delete;
  virtual ~IInputStream() = default;

  virtual u32 Close() = 0;
  // Bytes from the position to the end.
  virtual u32 Available(u64 *out) = 0;
  // Up to len bytes; *got = 0 at the end.
  virtual u32 Read(void *buf, u64 len, u64 *got) = 0;
  // Hands up to count bytes to writer without an intermediate copy.
  virtual u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) = 0;
  // whence 0 start, 1 position, 2 end.
  virtual u32 Seek(i64 offset, int whence) = 0;
  virtual u32 Tell(u64 *out) = 0;
};

// Fixed-size reads; the plain forms read big-endian, Raw forms host order.
class IBinaryInputStream : public IInputStream {
 public:
  // src is not owned.
  virtual u32 SetInputStream(IInputStream *src) = 0;
  virtual u32 ReadBoolean(bool *out) = 0;
  virtual u32 Read8(u8 *out) = 0;
  virtual u32 Read16(u16 *out) = 0;
  virtual u32 Read16Raw(u16 *out) = 0;
  virtual u32 Read32(u32 *out) = 0;
  virtual u32 Read32Raw(u32 *out) = 0;
  virtual u32 Read64(u64 *out) = 0;
  virtual u32 Read64Raw(u64 *out) = 0;
};

// Reads through a borrowed stream, which it neither closes nor frees.
class BinaryInputStream : public IBinaryInputStream {
 public:
  ~BinaryInputStream() override { src_ = nullptr; }

  u32 Close() override;
  u32 Available(u64 *out) override;
  // Reads on until len bytes arrived or a read gives none; "no data yet"
  // after some bytes ends the call successfully.
  u32 Read(void *buf, u64 len, u64 *got) override;
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override;
  u32 Seek(i64 offset, int whence) override;
  u32 Tell(u64 *out) override;

  u32 SetInputStream(IInputStream *src) override;
  u32 ReadBoolean(bool *out) override;
  u32 Read8(u8 *out) override;
  u32 Read16(u16 *out) override;
  u32 Read16Raw(u16 *out) override;
  u32 Read32(u32 *out) override;
  u32 Read32Raw(u32 *out) override;
  u32 Read64(u64 *out) override;
  u32 Read64Raw(u64 *out) override;

 private:
  u32 ReadExact(void *out, u64 len);

  IInputStream *src_ = nullptr;
};

class MemoryInputStream : public IInputStream {
 public:
  ~MemoryInputStream() override;

  // Closes the current data, then reads data[0..size); own frees it (free)
  // on close. data none or size 0 gives 13 and leaves the stream empty.
  u32 SetBuffer(const void *data, u64 size, int own);

  u32 Close() override;
  u32 Available(u64 *out) override;
  u32 Read(void *buf, u64 len, u64 *got) override;
  // One writer call with what remains (at most count bytes); the position
  // advances by what the writer took when it succeeds.
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override;
  u32 Seek(i64 offset, int whence) override;
  u32 Tell(u64 *out) override;

 private:
  u32 own_ = 0;
  const u8 *data_ = nullptr;
  u64 position_ = 0;
  u64 size_ = 0;
};

class FileInputStream : public IInputStream {
 public:
  ~FileInputStream() override;

  // own: close the file on Close.
  virtual u32 AttachFile(_qor_file_t_ *file, int own);
  // Access and disposition as for qor_file_open; values it does not know
  // give 13. The file is owned.
  virtual u32 OpenFile(const char *name, const param_list *options, u32 access, u32 disposition);

  // An owned file whose close fails stays attached (4) so that the caller
  // can retry.
  u32 Close() override;
  u32 Available(u64 *out) override;
  u32 Read(void *buf, u64 len, u64 *got) override;
  u32 ReadSegments(InputSegmentWriter writer, void *closure, u64 count, u64 *got) override;
  u32 Seek(i64 offset, int whence) override;
  u32 Tell(u64 *out) override;

 private:
  _qor_file_t_ *file_ = nullptr;
  u32 own_ = 0;
};
