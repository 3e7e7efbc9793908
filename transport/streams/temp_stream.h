// Temporary streams. CTempStream keeps its first bytes in memory (1 MiB by
// default) and the rest in a backing file stream; it can hand its memory to
// a second stream through its name and options, keep a SHA-1 digest of what
// was written from offset 0 and cap its length.
// CSynchronizedTempStream adds one writer and any number of readers in one
// process: a reader asking for bytes not yet written waits until the writer
// publishes a larger length.
#pragma once

#include "platform/cbuffer.h"
#include "platform/qor_event.h"
#include "platform/sha1.h"
#include "transport/streams/file_stream.h"

// Option 7: the first bytes of the content lie in this block of this
// process. final_length is present when size is 32 or more.
struct StreamMemoryRecord {
  u32 size;
  u32 zero;
  u64 bytes;
  u8 *block;
  u64 *final_length;
};
static_assert(sizeof(StreamMemoryRecord) == 32, "memory-block record is 32 bytes");

// Option 17: a synchronised writer's published length and event group.
struct StreamSyncRecord {
  u32 size;
  u32 zero;
  u64 *counter;
  qor_event_group *group;
  u64 expected_length;  // 0 = none given
};
static_assert(sizeof(StreamSyncRecord) == 32, "synchronisation record is 32 bytes");

constexpr i64 kTempStreamMemoryLimit = 0x100000;

class CTempStream : public CStream {
 public:
  CTempStream() = default;
  // Deletes the backing file when this stream created it.
  ~CTempStream() override;

  // With a name, the content is that file's; option 7 puts the first bytes
  // in a borrowed block. Flag 2 stores the backing file scrambled.
  int Init(const char *name, const param_list *options, u32 flags) override;
  int Open(u32 mode) override;
  int Close() override;
  int Flush() override;
  i64 Read(i64 offset, void *buf, u64 len) override;
  // A write of length 0 sets the length to the position.
  i64 Write(i64 offset, const void *data, u64 len) override;
  i64 Seek(i64 offset, int whence) override;
  i64 GetSize() override { return length_; }
  // Adds option 7 (and, closed with a valid digest, option 15) so that
  // another stream can open this content in place; 0 when it cannot.
  int GetName(char **name, param_list **options) override;
  int GetMetadata(void *dst, u64 *len) override;
  int SetMetadata(const void *records, u64 len) override;
  int Exists() override { return length_ > 0; }
  // Creates the temporary backing file when the stream has no name, then
  // opens the backing file -> true.
  virtual bool OpenBackingFile();

 protected:
  bool IsOpenFor(u32 mode_bit) const { return open_ && (mode_ & mode_bit); }
  u64 MemoryBytes() const;
  u8 *MemoryData();
  // Own memory cut or extended with zeros to n bytes.
  bool ResizeMemory(u64 n);
  void FreeMemory();
  bool PadMemory();
  bool SetLengthToPosition();
  u32 BackingMode() const;
  int SetFilePrefix(const u8 *utf16, u32 size);

  CBuffer memory_;
  u8 *external_ = nullptr;  // borrowed block in place of the own memory
  i64 memory_limit_ = kTempStreamMemoryLimit;
  CFileStream backing_;
  u32 mode_ = 0;
  i64 position_ = 0;
  i64 length_ = 0;
  bool open_ = false;
  bool own_backing_ = false;
  sha1_context digest_{};
  i64 hashed_ = -1;  // bytes fed to the digest; -1: not valid
  bool digest_done_ = false;
  u8 digest_value_[SHA1_DIGEST_SIZE] = {};
  u64 max_length_ = 0;
  char prefix_[8] = "QOR";
  i64 pending_length_ = -1;              // set by a stream opened on this memory
  void *final_length_target_ = nullptr;  // 8 bytes, possibly unaligned
};

class CSynchronizedTempStream : public CTempStream {
 public:
  explicit CSynchronizedTempStream(bool synchronised = false) : synchronised_(synchronised) {}
  // Closes; the writer then wakes any reader still waiting and destroys
  // its event group once they have left.
  ~CSynchronizedTempStream() override;

  // Synchronised (by the constructor or flag 0x80000): option 17 makes a
  // reader of that writer, else the stream becomes a writer.
  int Init(const char *name, const param_list *options, u32 flags) override;
  int Open(u32 mode) override;
  // The writer publishes its position to the readers after each write.
  i64 Write(i64 offset, const void *data, u64 len) override;
  // A reader waits until the writer published the bytes asked for; failures
  // leave last_error 9013 (writer closed short), 7024 (not written and no
  // waiting allowed) or 9012 (waiting failed).
  i64 Read(i64 offset, void *buf, u64 len) override;
  // A writer that closes short publishes -1, failing the readers' waits.
  int Close() override;
  // The writer adds option 17 and sizes its memory so that it is never
  // moved under a reader.
  int GetName(char **name, param_list **options) override;
  int SetMetadata(const void *records, u64 len) override;

  virtual bool IsWriter() const { return counter_ == &own_counter_; }
  virtual void NotifyReaders();
  // Waits without limit for the published length to move on from seen_,
  // leaving the new value there -> true.
  virtual bool WaitForData();

 protected:
  bool SyncActive() const { return synchronised_ && counter_; }

  u64 own_counter_ = 0;
  u64 *counter_ = nullptr;  // written atomically; the writer's own or borrowed
  u64 expected_ = 0;
  qor_event_group *group_ = nullptr;  // owned by the writer
  u8 no_wait_ = 0;
  u8 synchronised_ = 0;
  u64 seen_ = 0;  // published length as last seen by a reader
};
