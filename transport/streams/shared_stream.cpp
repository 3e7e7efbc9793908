// CSharedTempStream: publication of the memory part into a new segment (or,
// when none can be made, into the backing file), attachment by id, and the
// final-length slot behind the content in the segment.
#include "transport/streams/shared_stream.h"

#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// The fields up to the end of id_offset take 4 + 4 + 8 + 4 bytes; a shorter record could not tell
// where its id lies.
constexpr size_t kMinSegmentRecord = 20;
constexpr u64 kSlotSize = 8;
constexpr size_t kMaxIdChars = 63;

// The segment's size, 0 when it cannot be read.
u64 segment_size(const char *id_text) {
  shmid_ds info;
  if (shmctl(atoi(id_text), IPC_STAT, &info) != 0) return 0;
  return info.shm_segsz;
}

// The decimal id of an option-13 record: false unless digits only.
bool read_id(const u8 *text, size_t bytes, char *id, size_t size) {
  size_t n = 0;
  // Units are copied out with memcpy because the text may lie at any alignment. The end of the
  // payload ends the id as well as a zero unit does.
  for (size_t at = 0; at + 2 <= bytes; at += 2) {
    u16 unit;
    memcpy(&unit, text + at, sizeof unit);
    if (unit == 0) break;
    // One byte stays free for the terminator, so a 64-byte buffer takes at most 63 digits.
    if (unit < '0' || unit > '9' || n + 1 >= size) return false;
    id[n++] = static_cast<char>(unit);
  }
  id[n] = '\0';
  return n > 0;
}

}  // namespace

CSharedTempStream::~CSharedTempStream() {
  if (slot_offset_) {
    // Close runs while the pointers into the segment are still valid; they are cleared before the
    // base class destructor runs.
    Close();
    final_length_target_ = nullptr;
  }
  if (shm_) {
    qor_shm_close(shm_);
    shm_ = nullptr;
    external_ = nullptr;
  }
}

int CSharedTempStream::Init(const char *name, const param_list *options, u32 flags) {
  // The mode bits are held back so that nothing opens before the segment record has been read;
  // Open follows at the end.
  const int rc = CTempStream::Init(name, options, flags & ~(STREAM_MODE_READ | STREAM_MODE_WRITE));
  if (rc != STREAM_OK) return rc;
  const void *payload;
  size_t size;
  if (ParamListGet(options_, STREAM_OPT_SEGMENT, &payload, &size) == 0) {
    if (size < kMinSegmentRecord) return STREAM_E_INVALID_ARG;
    StreamSegmentRecord record{};
    // A shorter record leaves the rest of the struct zero, and at most 32 bytes are copied from a
    // longer one.
    memcpy(&record, payload, size < sizeof record ? size : sizeof record);
    const u8 *bytes = static_cast<const u8 *>(payload);
    // The sum is made in 64 bits so that a large id_offset cannot wrap. The limit on bytes keeps
    // the sum with length_ within an i64.
    if (u64{record.id_offset} + 2 >= size ||
        !read_id(bytes + record.id_offset, size - record.id_offset, segment_id_,
                 sizeof segment_id_) ||
        record.bytes > static_cast<u64>(INT64_MAX - length_)) {
      segment_id_[0] = '\0';
      return STREAM_E_INVALID_ARG;
    }
    external_ = nullptr;
    memory_limit_ = static_cast<i64>(record.bytes);
    FreeMemory();
    length_ += static_cast<i64>(record.bytes);
    // The slot counts only when the record's own size covers the field; with size 24 it is ignored
    // even if bytes follow.
    if (record.size >= sizeof record) slot_offset_ = record.slot_offset;
  }
  publish_pending_ = (flags & STREAM_INIT_PUBLISH) && length_ == 0;
  if (flags & (STREAM_MODE_READ | STREAM_MODE_WRITE)) return Open(flags);
  return STREAM_OK;
}

int CSharedTempStream::Attach(u32 access) {
  void *address = nullptr;
  qor_shm *handle = qor_shm_open(segment_id_, access ? access : 1, &address);
  if (!handle) return STREAM_E_CANNOT_OPEN;
  // The segment comes from another process: it must hold what the record
  // says lies in it.
  const u64 need = slot_offset_ ? slot_offset_ + kSlotSize : 0;
  const u64 have = segment_size(segment_id_);
  // Content of 10 bytes with its slot at 10 needs 18 bytes. The last test catches an offset so
  // large that adding 8 wraps around.
  if (have < static_cast<u64>(memory_limit_) || have < need || need < slot_offset_) {
    qor_shm_close(handle);
    qor_lasterr_set_code(QOR_E_CORRUPTED);
    return STREAM_E_CANNOT_OPEN;
  }
  if (shm_) {
    // The creating handle's duty to remove the segment passes on.
    handle->id = shm_->id;
    shm_->id = -1;
    qor_shm_close(shm_);
  }
  shm_ = handle;
  shm_access_ = access;
  external_ = static_cast<u8 *>(address);
  FreeMemory();
  return STREAM_OK;
}

int CSharedTempStream::Open(u32 mode) {
  if (open_) return STREAM_E_ALREADY_OPEN;
  const u32 access = (mode & STREAM_MODE_READ ? 1 : 0) | (mode & STREAM_MODE_WRITE ? 2 : 0);
  // A segment attached with other rights is attached again: after Publish the access is 3, so
  // opening just for reading replaces it with 1.
  if (segment_id_[0] && (!shm_ || shm_access_ != access)) {
    const int rc = Attach(access);
    if (rc != STREAM_OK) return rc;
  }
  if (slot_offset_ && external_) {
    memcpy(&pending_length_, external_ + slot_offset_, kSlotSize);
    // The slot becomes a target only with write access, because a mapping for reading cannot take
    // the store.
    if (access & 2) final_length_target_ = external_ + slot_offset_;
  }
  // With no memory part the content lies wholly in the backing file, so the length is taken from
  // there.
  if (name_ && memory_limit_ == 0) {
    if (!backing_.IsOpen() && backing_.Open(mode & ~STREAM_MODE_CREATE_NEW) != STREAM_OK)
      return STREAM_E_CANNOT_OPEN;
    length_ = backing_.GetSize();
    if (length_ < 0) return STREAM_E_FAILED;
  }
  return CTempStream::Open(mode);
}

bool CSharedTempStream::Publish() {
  const u64 bytes = MemoryBytes();
  // Having nothing to publish counts as success, so Close then returns the base result.
  if (!publish_pending_ || bytes == 0 || shm_) return true;
  // The flag is cleared before any work because OpenBackingFile below calls Publish again, and
  // that inner call must return at once.
  publish_pending_ = false;
  char id[sizeof segment_id_];
  void *address = nullptr;
  qor_shm *handle = qor_shm_create(nullptr, id, sizeof id, bytes + kSlotSize, &address, 0);
  if (handle) {
    u8 *segment = static_cast<u8 *>(address);
    memcpy(segment, MemoryData(), bytes);
    const i64 no_length = -1;
    // The value -1 marks a slot without a final length; it lies right behind the content, so 10
    // bytes make a segment of 18.
    memcpy(segment + bytes, &no_length, kSlotSize);
    shm_ = handle;
    StrCopy(segment_id_, sizeof segment_id_, id);
    external_ = segment;
    shm_access_ = 3;
    memory_limit_ = static_cast<i64>(bytes);
    slot_offset_ = bytes;
    FreeMemory();
    return true;
  }
  // No segment: the memory part moves to the front of the backing file,
  // which must not hold content of its own yet.
  if (length_ > memory_limit_) return false;
  if (!backing_.IsOpen() && !OpenBackingFile()) return false;
  if (backing_.Write(0, MemoryData(), bytes) != static_cast<i64>(bytes)) return false;
  memory_limit_ = 0;
  external_ = nullptr;
  FreeMemory();
  return true;
}

bool CSharedTempStream::OpenBackingFile() {
  if (!CTempStream::OpenBackingFile()) return false;
  Publish();
  return true;
}

int CSharedTempStream::Close() {
  // Publication needs the memory part, so it comes before the base close, which runs even when
  // publication failed.
  const bool published = Publish();
  const int rc = CTempStream::Close();
  return published ? rc : STREAM_E_FAILED;
}

int CSharedTempStream::GetName(char **name, param_list **options) {
  if (shm_) {
    const size_t id_len = strlen(segment_id_);
    if (id_len == 0 || id_len > kMaxIdChars) return 0;
    u8 option[sizeof(StreamSegmentRecord) + 2 * (kMaxIdChars + 1)] = {};
    const u64 bytes = MemoryBytes();
    const StreamSegmentRecord record{sizeof record, 0, bytes, sizeof record, 0, bytes};
    memcpy(option, &record, sizeof record);
    for (size_t i = 0; i < id_len; ++i) {
      const u16 unit = static_cast<u8>(segment_id_[i]);
      memcpy(option + sizeof record + 2 * i, &unit, sizeof unit);
    }
    // The buffer starts zeroed, so the id's terminator is already there and only needs counting: a
    // 5-digit id gives 32 + 12 = 44 bytes.
    const u32 option_len = static_cast<u32>(sizeof record + 2 * (id_len + 1));
    if (!PutOption(STREAM_OPT_SEGMENT, option, option_len)) return 0;
  }
  const int rc = CTempStream::GetName(name, options);
  // The memory option is taken out after the base call, with or without a segment, since its
  // address means nothing in another process.
  RemoveOption(STREAM_OPT_MEMORY);
  return rc;
}
