// CTempStream: set-up, opening and closing, the handoff of its memory
// through name and options, metadata and the temporary backing file.
#include "transport/streams/temp_stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/charset.h"
#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// Sets a stream up from a name, an option list or both, then opens and closes it repeatedly while
// its content stays in place. Init sums the named file's size and the borrowed block's bytes into
// one length. GetName describes this stream's memory in an option record; a second stream
// initialised from it works on the same bytes, and its Close stores the final length in
// pending_length_ here, which the next Open takes up. That record holds bare pointers, so the
// first stream must outlive the second. The digest starts in Open, grows with the writes and is
// settled in Close.
constexpr size_t kMinMemoryRecord = 24;

u32 u32_at(const u8 *p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Within a destructor this call reaches CTempStream::Close even for a derived object, so a
// subclass has to do its own closing in its own destructor.
CTempStream::~CTempStream() {
  Close();
  if (own_backing_) backing_.Delete(0);
}

int CTempStream::Init(const char *name, const param_list *options, u32 flags) {
  int rc = SetNameAndOptions(name, options);
  if (rc != STREAM_OK) return rc;
  // The option must be in options_ before that list is handed to backing_, here or later in
  // OpenBackingFile.
  if ((flags & STREAM_INIT_SCRAMBLED) && !PutOption(PARAM_TAG_ENCODED_NAME, nullptr, 0))
    return STREAM_E_NO_MEMORY;
  if (name) {
    // A limit of 0 maps stream offsets straight to file offsets, unless a memory record below
    // raises it.
    memory_limit_ = 0;
    if (backing_.Init(name_, options_, flags & ~STREAM_MODE_OPEN_BITS) != STREAM_OK)
      return STREAM_E_FAILED;
    length_ = backing_.GetSize();
    if (length_ < 0) return STREAM_E_FAILED;
  }
  const void *payload;
  size_t size;
  if (ParamListGet(options_, STREAM_OPT_MEMORY, &payload, &size) == 0) {
    if (size < kMinMemoryRecord) return STREAM_E_INVALID_ARG;
    StreamMemoryRecord record{};
    // A 24-byte payload reaches to the end of block (4 + 4 + 8 + 8) and leaves final_length null
    // from the initialisation; longer ones are cut at 32.
    memcpy(&record, payload, size < sizeof record ? size : sizeof record);
    if ((!record.block && record.bytes) || record.bytes > static_cast<u64>(INT64_MAX - length_))
      return STREAM_E_INVALID_ARG;
    external_ = record.block;
    memory_limit_ = static_cast<i64>(record.bytes);
    length_ += static_cast<i64>(record.bytes);
    if (record.size >= sizeof record) final_length_target_ = record.final_length;
  }
  if (flags & (STREAM_MODE_READ | STREAM_MODE_WRITE)) return Open(flags);
  return STREAM_OK;
}

int CTempStream::Open(u32 mode) {
  if (open_) return STREAM_E_ALREADY_OPEN;
  mode_ = mode;
  position_ = 0;
  if (mode & STREAM_MODE_WRITE) {
    hashed_ = -1;
    digest_done_ = false;
    RemoveOption(STREAM_OPT_SHA1);
    if (mode & STREAM_MODE_HASH) {
      sha1_init(&digest_);
      hashed_ = 0;
    }
  }
  // If 3000 bytes were handed over and the second stream ended at 2000, the own memory is cut to
  // 2000 too; otherwise the old bytes would reappear in a gap left by a later write.
  if (pending_length_ >= 0) {
    length_ = pending_length_;
    if (!external_ && memory_.Length() > static_cast<u64>(length_)) ResizeMemory(length_);
  }
  pending_length_ = -1;
  open_ = true;
  // Write refuses a stream that is not open, so open_ is set before this truncation and taken back
  // when it fails.
  if ((mode & STREAM_MODE_CREATE_ALWAYS) && Write(0, nullptr, 0) < 0) {
    open_ = false;
    mode_ = 0;
    return STREAM_E_WRITE;
  }
  return STREAM_OK;
}

int CTempStream::Close() {
  if (IsOpenFor(STREAM_MODE_WRITE)) {
    // hashed_ equals length_ only if contiguous writes from offset 0 covered the whole content.
    digest_done_ = hashed_ > 0 && hashed_ == length_;
    if (digest_done_) {
      sha1_final(&digest_);
      memcpy(digest_value_, sha1_result(&digest_), sizeof digest_value_);
    } else {
      hashed_ = -1;
    }
  }
  if (final_length_target_) {
    const i64 size = GetSize();
    memcpy(final_length_target_, &size, sizeof size);
  }
  mode_ = 0;
  open_ = false;
  return backing_.Close();
}

int CTempStream::Flush() { return backing_.IsOpen() ? backing_.Flush() : STREAM_OK; }

// With 0x100000 + 3000 bytes written under the default limit, the record covers 0x100000 and the
// backing file holds the other 3000.
int CTempStream::GetName(char **name, param_list **options) {
  const u64 in_memory = MemoryBytes();
  StreamMemoryRecord record{
      sizeof record, 0,
      length_ < static_cast<i64>(in_memory) ? static_cast<u64>(length_) : in_memory, MemoryData(),
      reinterpret_cast<u64 *>(&pending_length_)};
  if (!PutOption(STREAM_OPT_MEMORY, &record, sizeof record)) return 0;
  if (!open_ && digest_done_ && !PutOption(STREAM_OPT_SHA1, digest_value_, sizeof digest_value_))
    return 0;
  return CStream::GetName(name, options);
}

bool CTempStream::OpenBackingFile() {
  if (!name_) {
    // The backing file is opened from the descriptor of the file made.
    if (backing_.InitTemporary(prefix_, options_, BackingMode()) != STREAM_OK) return false;
    // Makes the destructor delete the file; one named by the caller is left alone.
    own_backing_ = true;
    char *made = nullptr;
    backing_.GetName(&made, nullptr);
    if (!made || !(name_ = StrDup(made))) {
      backing_.Delete(0);
      own_backing_ = false;
      return false;
    }
    return true;
  }
  return backing_.Open(BackingMode()) == STREAM_OK;
}

u32 CTempStream::BackingMode() const {
  // The backing file exists by the time it is opened: a named one must
  // exist to be used at all, a temporary one was just created.
  return mode_ & ~STREAM_MODE_CREATE_NEW;
}

int CTempStream::GetMetadata(void *dst, u64 *len) {
  if (!len) return STREAM_E_INVALID_ARG;
  StreamMetadataOut out;
  if (!IsOpenFor(STREAM_MODE_WRITE) && digest_done_)
    out.Add(STREAM_META_SHA1, digest_value_, sizeof digest_value_);
  const u32 max_length = static_cast<u32>(max_length_);
  out.Add(STREAM_META_MAX_LENGTH, &max_length, sizeof max_length);
  return out.Finish(dst, len);
}

int CTempStream::SetFilePrefix(const u8 *utf16, u32 size) {
  // At most 7 units are copied into 8 zeroed ones, so the text stays terminated.
  u16 text[8] = {};
  const u32 units = size / 2 < 7 ? size / 2 : 7;
  memcpy(text, utf16, units * 2);
  char prefix[sizeof prefix_];
  Utf16ToStr(text, prefix, sizeof prefix);
  // The prefix becomes part of a path: it must not name a directory.
  if (strchr(prefix, '/')) return STREAM_E_INVALID_ARG;
  memcpy(prefix_, prefix, sizeof prefix_);
  return STREAM_OK;
}

int CTempStream::SetMetadata(const void *records, u64 len) {
  if (!records) return STREAM_E_INVALID_ARG;
  const int rc = stream_metadata_walk(records, len, [this](u32 tag, const u8 *p, u32 size) -> int {
    switch (tag) {
      case STREAM_META_MEMORY_LIMIT:
        if (size < 4) return STREAM_OK;
        // Moving the limit under existing content would move that content.
        if (external_ || memory_.Length() > 0 || length_ > 0) return STREAM_E_INVALID_ARG;
        memory_limit_ = u32_at(p);
        return STREAM_OK;
      case STREAM_META_FILE_PREFIX:
        return SetFilePrefix(p, size);
      case STREAM_META_MAX_LENGTH:
        if (size >= 4) max_length_ = u32_at(p);
        return STREAM_OK;
      default:
        return STREAM_OK;
    }
  });
  if (rc != STREAM_OK) return rc;
  return backing_.SetMetadata(records, len);
}
