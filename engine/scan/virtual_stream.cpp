// CVirtualStream: forwarding each stream operation to the owner's table.
#include "engine/scan/virtual_stream.h"

#include <cstring>
#include <new>

#include "engine/scan/path_stream.h"
#include "engine/services/disk_debug.h"
#include "platform/qor_time.h"

namespace {

// The read and write callbacks take a u32 length, so this is the most one call can request.
constexpr u64 kMaxTransfer = 0xFFFFFFFFu;

// Clamps instead of just casting: a length of 0x100000000 becomes 0xFFFFFFFF, where a bare cast
// would turn it into 0.
u32 transfer_length(u64 len) { return static_cast<u32>(len < kMaxTransfer ? len : kMaxTransfer); }

}  // namespace

// Nothing clears the close callback, so it runs here even after Close or Delete, and also when
// opening failed. The owner must accept repeated closes and outlive the stream.
CVirtualStream::~CVirtualStream() {
  if (callbacks_.close) callbacks_.close(user_);
}

// Must run before Init, which opens at once. The table is zeroed first so that callbacks past the
// owner's size word stay null and count as missing.
void CVirtualStream::Fill(const VirtualStreamCallbacks *callbacks, void *user) {
  callbacks_ = VirtualStreamCallbacks{};
  const size_t bytes = callbacks->size < sizeof callbacks_ ? callbacks->size : sizeof callbacks_;
  memcpy(&callbacks_, callbacks, bytes);
  callbacks_.size = sizeof callbacks_;
  user_ = user;
}

int CVirtualStream::Init(const char *name, const param_list *options, u32 flags) {
  // The name has to be stored before Open, which passes name_ to the owner.
  const int rc = SetNameAndOptions(name, options);
  if (rc != STREAM_OK) return rc;
  return Open(flags);
}

int CVirtualStream::Open(u32 mode) {
  if (!callbacks_.open) return kVirtualStreamNoCallback;
  return callbacks_.open(user_, name_, mode);
}

int CVirtualStream::Close() {
  if (callbacks_.close) callbacks_.close(user_);
  return STREAM_OK;
}

i64 CVirtualStream::Read(i64 offset, void *buf, u64 len) {
  if (!callbacks_.read) return -1;
  // -1 means the current position and needs no seek callback.
  if (offset != -1 && Seek(offset, 0) == -1) return -1;
  return callbacks_.read(user_, offset, buf, transfer_length(len));
}

i64 CVirtualStream::Write(i64 offset, const void *data, u64 len) {
  if (!callbacks_.write) return -1;
  if (offset != -1 && Seek(offset, 0) == -1) return -1;
  if (len == 0) {
    // A seek by 0 from the current position reports that position, which becomes the new size. The
    // write callback still runs afterwards, with length 0.
    const i64 position = Seek(0, 1);
    if (position == -1) return -1;
    SetSize(position);
  }
  return callbacks_.write(user_, offset, data, transfer_length(len));
}

i64 CVirtualStream::Seek(i64 offset, int whence) {
  return callbacks_.seek ? callbacks_.seek(user_, offset, whence) : -1;
}

i64 CVirtualStream::GetSize() { return callbacks_.get_size ? callbacks_.get_size(user_) : -1; }

int CVirtualStream::Exists() { return callbacks_.exists && callbacks_.exists(user_) != 0; }

int CVirtualStream::Delete(u32) {
  Close();
  return callbacks_.remove ? callbacks_.remove(user_) : kVirtualStreamNoCallback;
}

int CVirtualStream::SetSize(i64 size) {
  return callbacks_.set_size ? callbacks_.set_size(user_, size) : kVirtualStreamNoCallback;
}

void virtual_stream_fill(CVirtualStream *stream, void *owner) {
  const auto *from = static_cast<const VirtualStreamOwner *>(owner);
  // Without an owner or table the callbacks stay null, and Init then answers 7015.
  if (from && from->callbacks) stream->Fill(from->callbacks, from->user);
}

int virtual_stream_create(const char *name, const param_list *options, u32 flags, CStream **out,
                          const char *second_name, VirtualStreamFillFn fill, void *value) {
  if (!out) return STREAM_E_INVALID_ARG;
  const u32 started = uzorvs_disk_debug ? static_cast<u32>(qor_clock_ms()) : 0;
  auto *stream = new (std::nothrow) CVirtualStream;
  if (!stream) return STREAM_E_NO_MEMORY;
  if (fill) fill(stream, value);
  const int rc = stream->Init(name, options, flags);
  return stream_create_finish(stream, rc, started, name, flags, second_name, out);
}
