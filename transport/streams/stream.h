// CStream: the random-access stream base. A stream is initialised with a
// name and a tagged option list, opened with a mode word, read and written
// at explicit offsets or at its position, asked for size, attributes and
// metadata, copied, renamed and deleted. Every operation is virtual and the
// base answers each with a fixed default, so a subclass implements only what
// it supports. A stream object is used by one thread at a time.
#pragma once

#include <cstring>

#include "platform/param_list.h"
#include "platform/types.h"

// Results shared by every stream (product error codes).
enum : int {
  STREAM_OK = 0,
  STREAM_E_FAILED = 5000,         // failure or unsupported operation
  STREAM_E_NOT_SUPPORTED = 7000,  // metadata
  STREAM_E_NO_MEMORY = 7002,
  STREAM_E_CANNOT_OPEN = 7003,
  STREAM_E_TEMP_FILE = 7006,  // the temporary file cannot be created
  STREAM_E_BUFFER_TOO_SMALL = 7009,
  STREAM_E_INVALID_ARG = 7010,
  STREAM_E_NO_EVENT = 7023,         // the event group cannot be created
  STREAM_E_NOT_WRITTEN_YET = 7024,  // and readers must not wait
  STREAM_E_NO_DEVICE = 9000,        // no device selector
  STREAM_E_READ = 9001,
  STREAM_E_WRITE = 9002,
  STREAM_E_ALREADY_OPEN = 9005,
  STREAM_E_ACCESS_DENIED = 9006,  // also: a file stream without a name
  STREAM_E_NOT_OPEN = 9007,
  STREAM_E_NOT_READY = 9008,
  STREAM_E_SHARING = 9009,
  STREAM_E_NOT_FOUND = 9010,
  STREAM_E_PATH_NOT_FOUND = 9011,
  STREAM_E_WAIT_FAILED = 9012,
  STREAM_E_WRITER_CLOSED = 9013,  // the writer closed before the data came
};

// Bits of the mode word of Open (and of Init's flags, which open with them).
enum : u32 {
  STREAM_MODE_READ = 0x10,
  STREAM_MODE_WRITE = 0x20,
  STREAM_MODE_CREATE_NEW = 0x40,
  STREAM_MODE_CREATE_ALWAYS = 0x80,  // temporary streams: truncate at open
  STREAM_MODE_HASH = 0x40000,        // temporary streams: digest from offset 0
  STREAM_MODE_SYNC = 0x80000,        // synchronised temporary streams
};
constexpr u32 STREAM_MODE_OPEN_BITS =
    STREAM_MODE_READ | STREAM_MODE_WRITE | STREAM_MODE_CREATE_NEW | STREAM_MODE_CREATE_ALWAYS;

// Further bits of Init's flags.
enum : u32 {
  STREAM_INIT_SCRAMBLED = 0x2,       // content stored scrambled
  STREAM_INIT_NOTE_STREAMS = 0x400,  // note alternate data streams
  STREAM_INIT_KEEP_ATIME = 0x800,    // put the access time back on close
  STREAM_INIT_NO_ATIME = 0x10000,    // do not update the access time
  STREAM_INIT_PUBLISH = 0x20000,     // shared streams: publish at close
};

// Option tags of the stream option lists beside those of param_list.h.
enum : u32 {
  STREAM_OPT_DISK_A = 5,  // either selects opening the named device
  STREAM_OPT_DISK_B = 6,
  STREAM_OPT_MEMORY = 7,    // memory-block record
  STREAM_OPT_SEGMENT = 13,  // shared-segment record
  STREAM_OPT_SHA1 = 15,     // 20-byte digest of the whole content
  STREAM_OPT_SYNC = 17,     // synchronisation record
};

// Metadata tags: records {u32 tag, u32 len, payload} back to back.
enum : u32 {
  STREAM_META_UNIX_ATTRS = 145072,       // 40-byte qor_unix_attrs
  STREAM_META_SHA1 = 145077,             // 20-byte digest of the content
  STREAM_META_MAX_LENGTH = 341681,       // u32, 0 = unlimited
  STREAM_META_MEMORY_LIMIT = 341682,     // u32
  STREAM_META_SECTOR_SIZE = 341684,      // u32
  STREAM_META_NO_WAIT = 341686,          // u32, non-zero: readers must not wait
  STREAM_META_EXPECTED_LENGTH = 669367,  // u64
  STREAM_META_FILE_PREFIX = 931507,      // UTF-16 text
};

class CStream {
 public:
  CStream() = default;
  CStream(const CStream &) = delete;
  CStream &operator=(const CStream &) = delete;
  // Frees name and options.
  virtual ~CStream();

  virtual void CancelSharing() {}
  virtual int Init(const char *name, const param_list *options, u32 flags);
  virtual int Open(u32 mode);
  virtual int Close() { return STREAM_OK; }
  virtual int Flush() { return STREAM_OK; }
  // offset -1: at the position. Bytes transferred or -1.
  virtual i64 Read(i64 offset, void *buf, u64 len);
  virtual i64 Write(i64 offset, const void *data, u64 len);
  // whence 0 start, 1 position, 2 end: the new position or -1.
  virtual i64 Seek(i64 offset, int whence);
  virtual i64 GetSize() { return -1; }
  // The stream's own name and options (not copies) where asked -> 1.
  virtual int GetName(char **name, param_list **options);
  // 1 answered / 0 not.
  virtual int QueryState(u64 s1, u64 s2, u64 s3, u64 s4, int *out);
  // *len in: capacity of dst; out: bytes needed.
  virtual int GetMetadata(void *dst, u64 *len);
  virtual int SetMetadata(const void *records, u64 len);
  // 1 answered / 0 not.
  virtual int GetAttributes(int *out);
  virtual int SetAttributes(u32 attributes);
  virtual int Exists() { return 0; }
  // Copies the whole content into dst (opened create-new, or create-always
  // with flag 0x100); streams that were open stay open at their positions.
  virtual int CopyTo(CStream *dst, u32 flags);
  virtual int Delete(u32 flags);
  virtual int Rename(const char *new_name, const param_list *new_options, u32 flags);

  // Kept by the holders; the stream never reads it.
  u32 ref_count = 0;
  // Result of the last failed synchronised read, else 0.
  u32 last_error = 0;

 protected:
  // Copies of name and options (either may be none) replace the current
  // ones: 0 or 7002 with nothing changed.
  int SetNameAndOptions(const char *name, const param_list *options);
  // Adds {tag, data} to the options, replacing an entry with the tag -> true.
  bool PutOption(u32 tag, const void *data, u32 len);
  void RemoveOption(u32 tag);

  char *name_ = nullptr;
  param_list *options_ = nullptr;
};

// Stream result of the calling thread's last error of the file layer.
int stream_result_from_lasterr();
// A malloc'ed copy of a whole option list; none when memory is short.
param_list *stream_options_copy(const param_list *options);

// Walks metadata records while at least 8 bytes remain, stopping at a record
// longer than what remains; calls fn(tag, payload, len) for each, and stops
// early with fn's non-zero result.
template <typename Fn>
int stream_metadata_walk(const void *records, u64 len, Fn fn);

// Builds metadata records and hands them out under the capacity rule.
class StreamMetadataOut {
 public:
  void Add(u32 tag, const void *data, u32 len);
  // *len in: capacity; out: bytes needed. 7009 (nothing copied) when too
  // small, else 0 with the records in dst (when given).
  int Finish(void *dst, u64 *len) const;

 private:
  u8 buf_[128];
  u32 used_ = 0;
};

template <typename Fn>
int stream_metadata_walk(const void *records, u64 len, Fn fn) {
  const u8 *p = static_cast<const u8 *>(records);
  while (len >= 8) {
    u32 header[2];
    memcpy(header, p, sizeof header);
    if (header[1] > len - 8) break;
    const int rc = fn(header[0], p + 8, header[1]);
    if (rc != 0) return rc;
    p += 8 + header[1];
    len -= 8 + u64{header[1]};
  }
  return 0;
}
