// CSynchronizedTempStream: one writer publishing its length through an
// atomic counter, readers in other threads waiting for it.
#include <algorithm>
#include <cstring>

#include "platform/lasterr.h"
#include "transport/streams/sync_wait.h"
#include "transport/streams/temp_stream.h"

namespace {

constexpr size_t kMinSyncRecord = 24;
constexpr u64 kGaveUp = ~u64{0};

u64 load(const u64 *counter) { return __atomic_load_n(counter, __ATOMIC_ACQUIRE); }

void publish(u64 *counter, u64 value) { __atomic_exchange_n(counter, value, __ATOMIC_ACQ_REL); }

}  // namespace

CSynchronizedTempStream::~CSynchronizedTempStream() {
  Close();
  if (IsWriter() && group_) {
    sync_waiters_retire(group_, &own_counter_);
    qor_event_destroy(group_);
  }
}

int CSynchronizedTempStream::Init(const char *name, const param_list *options, u32 flags) {
  const int rc = CTempStream::Init(name, options, flags);
  if (rc != STREAM_OK) return rc;
  if (flags & STREAM_MODE_SYNC) synchronised_ = 1;
  if (!synchronised_) return STREAM_OK;

  const void *payload;
  size_t size;
  if (ParamListGet(options_, STREAM_OPT_SYNC, &payload, &size) == 0) {
    StreamSyncRecord record{};
    memcpy(&record, payload, std::min(size, sizeof record));
    if (size < kMinSyncRecord || !record.counter || !record.group) return STREAM_E_INVALID_ARG;
    counter_ = record.counter;
    group_ = record.group;
    // A reader's length means nothing to its writer, and a reader released
    // by a writer that went away must not write into it when it closes.
    final_length_target_ = nullptr;
    if (record.expected_length) {
      length_ = static_cast<i64>(std::min<u64>(record.expected_length, INT64_MAX));
      if (!external_ && memory_.Length() > static_cast<u64>(length_)) ResizeMemory(length_);
    }
    return STREAM_OK;
  }
  qor_event_group *group = qor_event_create(1, 0);
  if (!group) return STREAM_E_NO_EVENT;
  if (!sync_waiters_register(group)) {
    qor_event_destroy(group);
    return STREAM_E_NO_EVENT;
  }
  group_ = group;
  counter_ = &own_counter_;
  return STREAM_OK;
}

int CSynchronizedTempStream::Open(u32 mode) {
  if (mode & STREAM_MODE_SYNC) synchronised_ = 1;
  return CTempStream::Open(mode);
}

i64 CSynchronizedTempStream::Write(i64 offset, const void *data, u64 len) {
  const i64 written = CTempStream::Write(offset, data, len);
  if (written > 0 && SyncActive() && load(counter_) < static_cast<u64>(position_)) {
    // Readers may read the backing file through their own handles.
    Flush();
    publish(counter_, static_cast<u64>(position_));
    NotifyReaders();
  }
  return written;
}

i64 CSynchronizedTempStream::Read(i64 offset, void *buf, u64 len) {
  last_error = 0;
  const i64 target = offset == -1 ? position_ : offset;
  // The writer's own reads never wait: nobody else would raise its counter.
  if (SyncActive() && !IsWriter() && target >= 0) {
    const u64 size = GetSize() > 0 ? static_cast<u64>(GetSize()) : 0;
    const u64 end =
        len > UINT64_MAX - static_cast<u64>(target) ? UINT64_MAX : static_cast<u64>(target) + len;
    // After a wait the value comes from the wait itself: a writer that gave
    // up may be gone by the time the reader runs again.
    for (seen_ = load(counter_); seen_ < std::min(size, end) || seen_ == kGaveUp;) {
      if (seen_ == kGaveUp) {
        last_error = STREAM_E_WRITER_CLOSED;
        qor_lasterr_set_code(QOR_E_EOF);
        return -1;
      }
      if (no_wait_) {
        last_error = STREAM_E_NOT_WRITTEN_YET;
        qor_lasterr_set_code(QOR_E_WOULD_BLOCK);
        return -1;
      }
      if (!WaitForData()) {
        last_error = STREAM_E_WAIT_FAILED;
        qor_lasterr_set_code(QOR_E_UNSPEC);
        return -1;
      }
    }
  }
  return CTempStream::Read(offset, buf, len);
}

int CSynchronizedTempStream::Close() {
  const int rc = CTempStream::Close();
  if (IsWriter() && synchronised_) {
    const u64 complete = expected_ ? expected_ : static_cast<u64>(GetSize());
    if (load(counter_) < complete) {
      publish(counter_, kGaveUp);
      NotifyReaders();
    }
  }
  synchronised_ = 0;
  return rc;
}

int CSynchronizedTempStream::GetName(char **name, param_list **options) {
  if (IsWriter()) {
    StreamSyncRecord record{sizeof record, 0, counter_, group_, expected_};
    if (!PutOption(STREAM_OPT_SYNC, &record, sizeof record)) return 0;
    // Readers use the memory in place: give it its final extent now, and
    // room up to the limit so that later writes never move it.
    const i64 extent =
        std::min(static_cast<i64>(std::min<u64>(expected_, INT64_MAX)), memory_limit_);
    if (length_ < extent) {
      const i64 position = position_;
      const i64 rc = Write(extent, nullptr, 0);
      position_ = position;
      if (rc < 0) return 0;
    }
    if (!external_ && !memory_.EnsureCapacity(static_cast<size_t>(memory_limit_))) return 0;
    if (static_cast<i64>(std::min<u64>(expected_, INT64_MAX)) > memory_limit_ &&
        !backing_.IsOpen() && !OpenBackingFile())
      return 0;
  }
  return CTempStream::GetName(name, options);
}

int CSynchronizedTempStream::SetMetadata(const void *records, u64 len) {
  if (!records) return STREAM_E_INVALID_ARG;
  const int rc = stream_metadata_walk(records, len, [this](u32 tag, const u8 *p, u32 size) -> int {
    if (tag == STREAM_META_NO_WAIT && size >= 4) {
      u32 v;
      memcpy(&v, p, sizeof v);
      no_wait_ = v != 0;
    } else if (tag == STREAM_META_EXPECTED_LENGTH) {
      if (size < 8) return STREAM_E_INVALID_ARG;
      memcpy(&expected_, p, sizeof expected_);
    }
    return STREAM_OK;
  });
  if (rc != STREAM_OK) return rc;
  return CTempStream::SetMetadata(records, len);
}

void CSynchronizedTempStream::NotifyReaders() { qor_event_set(group_, 0); }

bool CSynchronizedTempStream::WaitForData() { return sync_wait_change(group_, counter_, &seen_); }
