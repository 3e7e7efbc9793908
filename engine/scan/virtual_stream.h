// CVirtualStream: a stream whose data lives with its owner. Every data
// operation goes to a table of the owner's callbacks with the owner's value;
// a missing callback means the operation is not supported.
#pragma once

#include "platform/param_list.h"
#include "platform/types.h"
#include "transport/streams/stream.h"

// The owner's callbacks; each receives the owner's value first.
struct VirtualStreamCallbacks {
  u32 size;  // bytes of the table the owner filled
  int (*open)(void *user, const char *name, u32 mode);
  void (*close)(void *user);
  // Bytes read or written, or -1.
  int (*read)(void *user, i64 offset, void *buffer, u32 length);
  int (*write)(void *user, i64 offset, const void *buffer, u32 length);
  i64 (*seek)(void *user, i64 offset, int whence);
  i64 (*get_size)(void *user);
  int (*exists)(void *user);
  int (*set_size)(void *user, i64 size);
  int (*remove)(void *user);
};

// 7015: the stream has no callback for the operation.
constexpr int kVirtualStreamNoCallback = 7015;

class CVirtualStream : public CStream {
 public:
  CVirtualStream() = default;
  // Calls the close callback when there is one.
  ~CVirtualStream() override;

  // Keeps copies of name and options, then opens with flags.
  int Init(const char *name, const param_list *options, u32 flags) override;
  int Open(u32 mode) override;
  int Close() override;
  // An offset other than -1 first seeks there; the callback gets the
  // offset too. Without a callback (or when that seek fails): -1.
  i64 Read(i64 offset, void *buf, u64 len) override;
  // As Read; a length of 0 first cuts the data at the current position.
  i64 Write(i64 offset, const void *data, u64 len) override;
  i64 Seek(i64 offset, int whence) override;
  i64 GetSize() override;
  int Exists() override;
  // Closes, then the owner's remove callback.
  int Delete(u32 flags) override;
  virtual int SetSize(i64 size);

  // Copies the owner's table (its size word says how many bytes, at most
  // the table's own size) and value.
  void Fill(const VirtualStreamCallbacks *callbacks, void *user);

 private:
  VirtualStreamCallbacks callbacks_{};
  void *user_ = nullptr;
};

// What virtual_stream_fill takes as its value.
struct VirtualStreamOwner {
  const VirtualStreamCallbacks *callbacks;
  void *user;
};

// Fills the new stream from a VirtualStreamOwner (none: nothing).
void virtual_stream_fill(CVirtualStream *stream, void *owner);

using VirtualStreamFillFn = void (*)(CVirtualStream *stream, void *value);

// Makes a virtual stream, lets fill set its callbacks, then Init: 0 with
// the stream (one reference) in *out; 7010 without out, 7002 without memory; else Init's
// result, the stream deleted. The second name is only traced.
int virtual_stream_create(const char *name, const param_list *options, u32 flags, CStream **out,
                          const char *second_name, VirtualStreamFillFn fill, void *value);
