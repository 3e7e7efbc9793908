// CStream: base defaults, name and option copies, the conversion of file
// layer errors, metadata output and the copy between two streams.
#include "transport/streams/stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// The copy buffer has this fixed size whatever the stream's length, so 10000 bytes travel as 4096,
// 4096 and 1808.
constexpr size_t kCopyPiece = 4096;
constexpr u32 kCopyReplace = 0x100;
constexpr u32 kCopySourceMode = STREAM_MODE_READ;
constexpr u32 kCopyCreateNew = STREAM_MODE_WRITE | STREAM_MODE_CREATE_NEW;
constexpr u32 kCopyCreateAlways = STREAM_MODE_WRITE | STREAM_MODE_CREATE_ALWAYS;

// Stream results of the file layer's own error numbers 0 to 21.
constexpr int kResults[] = {
    STREAM_OK,
    STREAM_E_FAILED,
    STREAM_E_NO_MEMORY,
    STREAM_E_READ,
    STREAM_E_WRITE,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_BUFFER_TOO_SMALL,
    STREAM_E_FAILED,
    STREAM_E_INVALID_ARG,
    STREAM_E_NOT_FOUND,
    STREAM_E_PATH_NOT_FOUND,
    STREAM_E_ACCESS_DENIED,
    STREAM_E_SHARING,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_FAILED,
    STREAM_E_NOT_READY,
};

// Copies size bytes from the start of src to the start of dst, writing
// exactly what each read returned.
int copy_content(CStream *src, CStream *dst) {
  // The size is sampled once, so bytes appended to the source during the copy are left out. A
  // negative size, the base default, fails before either stream is moved.
  const i64 size = src->GetSize();
  if (size < 0 || src->Seek(0, 0) != 0 || dst->Seek(0, 0) != 0) return STREAM_E_FAILED;
  u8 *buf = static_cast<u8 *>(malloc(kCopyPiece));
  if (!buf) return STREAM_E_NO_MEMORY;
  int rc = STREAM_OK;
  for (i64 remaining = size; remaining > 0;) {
    const i64 n = remaining < static_cast<i64>(kCopyPiece) ? remaining : kCopyPiece;
    // Offset -1 reads and writes at the streams' own positions, which is why both were moved to 0
    // first.
    const i64 got = src->Read(-1, buf, static_cast<u64>(n));
    // Nothing more before the size was reached is a premature end.
    if (got <= 0 || got > n || dst->Write(-1, buf, static_cast<u64>(got)) != got) {
      rc = STREAM_E_FAILED;
      break;
    }
    // A short read is not an error: only what arrived is counted, and the next round asks for the
    // rest.
    remaining -= got;
  }
  free(buf);
  return rc;
}

}  // namespace

int stream_result_from_lasterr() {
  // Being unsigned, a code outside the table on either side fails the one comparison. Code 11
  // gives STREAM_E_NOT_FOUND, 22 gives STREAM_E_FAILED, and 0 gives STREAM_OK, so call this only
  // after a failure that set the code.
  const unsigned code = qor_lasterr_code();
  return code < sizeof kResults / sizeof kResults[0] ? kResults[code] : STREAM_E_FAILED;
}

CStream::~CStream() {
  free(name_);
  free(options_);
}

int CStream::Init(const char *, const param_list *, u32) { return STREAM_E_FAILED; }

int CStream::Open(u32) { return STREAM_E_FAILED; }

i64 CStream::Read(i64, void *, u64) {
  // Replaces whatever an earlier call left, so that stream_result_from_lasterr does not report a
  // stale cause.
  qor_lasterr_set_code(QOR_E_UNSPEC);
  return -1;
}

i64 CStream::Write(i64, const void *, u64) {
  qor_lasterr_set_code(QOR_E_UNSPEC);
  return -1;
}

i64 CStream::Seek(i64, int) { return -1; }

int CStream::GetName(char **name, param_list **options) {
  // The caller must not free these pointers, and they go stale once SetNameAndOptions or PutOption
  // replaces the members.
  if (name) *name = name_;
  if (options) *options = options_;
  return 1;
}

int CStream::QueryState(u64, u64, u64, u64, int *) { return 0; }

int CStream::GetMetadata(void *, u64 *) { return STREAM_E_NOT_SUPPORTED; }

int CStream::SetMetadata(const void *, u64) { return STREAM_E_NOT_SUPPORTED; }

int CStream::GetAttributes(int *) { return 0; }

int CStream::SetAttributes(u32) { return 0; }

int CStream::Delete(u32) { return STREAM_E_FAILED; }

int CStream::Rename(const char *, const param_list *, u32) { return STREAM_E_FAILED; }

param_list *stream_options_copy(const param_list *options) {
  const size_t size = ParamListSize(options);
  auto *copy = static_cast<param_list *>(malloc(size));
  if (copy) memcpy(copy, options, size);
  return copy;
}

int CStream::SetNameAndOptions(const char *name, const param_list *options) {
  char *name_copy = nullptr;
  param_list *options_copy = nullptr;
  // Both copies exist before anything is freed, so a failure changes nothing and the arguments may
  // point at the current name and options.
  if ((name && !(name_copy = StrDup(name))) ||
      (options && !(options_copy = stream_options_copy(options)))) {
    free(name_copy);
    return STREAM_E_NO_MEMORY;
  }
  free(name_);
  free(options_);
  name_ = name_copy;
  options_ = options_copy;
  return STREAM_OK;
}

bool CStream::PutOption(u32 tag, const void *data, u32 len) {
  // The 8 bytes stand for a list without entries, and each entry adds an 8-byte header. A 20-byte
  // payload on a stream without options gives 8 + 8 + 20 = 36.
  const size_t used = options_ ? ParamListSize(options_) : 8;
  const size_t size = used + 8 + len;
  auto *list = static_cast<param_list *>(malloc(size));
  if (!list) return false;
  if (options_)
    memcpy(list, options_, used);
  else
    ParamListInit(list, size);
  while (ParamListRemove(list, tag) == 0) {
  }
  if (ParamListAdd(list, size, tag, data, len) != 0) {
    free(list);
    return false;
  }
  // The old list is released only now, so a failed add leaves it in force and data may point into
  // it.
  free(options_);
  options_ = list;
  return true;
}

void CStream::RemoveOption(u32 tag) {
  if (options_) ParamListRemove(options_, tag);
}

int CStream::CopyTo(CStream *dst, u32 flags) {
  if (!dst) return STREAM_E_INVALID_ARG;
  // -1 means there is no position to restore; a failed Seek leaves the same value.
  i64 src_position = -1, dst_position = -1;
  // A stream that was already open is used as it is and its position noted; one opened here is
  // closed here.
  int rc = Open(kCopySourceMode);
  const bool opened_src = rc == STREAM_OK;
  if (rc == STREAM_E_ALREADY_OPEN)
    src_position = Seek(0, 1);
  else if (!opened_src)
    return STREAM_E_FAILED;

  rc = dst->Open(flags & kCopyReplace ? kCopyCreateAlways : kCopyCreateNew);
  const bool opened_dst = rc == STREAM_OK;
  if (rc == STREAM_E_ALREADY_OPEN) {
    dst_position = dst->Seek(0, 1);
  } else if (!opened_dst) {
    if (opened_src) Close();
    return STREAM_E_FAILED;
  }

  rc = copy_content(this, dst);
  // Positions are put back after a failed copy too, and before any Close.
  if (src_position >= 0) Seek(src_position, 0);
  if (dst_position >= 0) dst->Seek(dst_position, 0);
  if (opened_src) Close();
  // Closing writes out what the destination still buffers.
  if (opened_dst && dst->Close() != STREAM_OK && rc == STREAM_OK) rc = STREAM_E_FAILED;
  // An error from the copy itself outranks a failing Close of the destination.
  return rc;
}

void StreamMetadataOut::Add(u32 tag, const void *data, u32 len) {
  // The u64 operand keeps a huge len from wrapping the sum. A 20-byte payload takes 28 bytes, so
  // four fit in 128 and a fifth aborts.
  if (used_ + 8 + u64{len} > sizeof buf_) abort();  // the records are ours and small
  const u32 header[2] = {tag, len};
  memcpy(buf_ + used_, header, sizeof header);
  memcpy(buf_ + used_ + 8, data, len);
  used_ += 8 + len;
}

int StreamMetadataOut::Finish(void *dst, u64 *len) const {
  // The capacity is read before *len is overwritten with the need. With 28 bytes stored and a
  // capacity of 16, the caller gets 28 and STREAM_E_BUFFER_TOO_SMALL and can retry.
  const u64 capacity = *len;
  *len = used_;
  if (capacity < used_) return STREAM_E_BUFFER_TOO_SMALL;
  if (dst && used_) memcpy(dst, buf_, used_);
  return STREAM_OK;
}
