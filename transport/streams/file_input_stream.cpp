// Input stream over an open file of the qor_ layer.
#include "transport/streams/input_stream.h"

namespace {

// Values qor_file_open accepts; it aborts on others.
bool open_arguments_known(u32 access, u32 disposition) {
  // Unknown access bits or a disposition out of range become an argument error here, before the
  // call that would abort.
  const u32 known_bits =
      QOR_ACCESS_READ_WRITE | QOR_ACCESS_LOCK | QOR_ACCESS_UNBUFFERED | 0x30 | 0xFF0000;
  return (access & ~known_bits) == 0 && disposition >= QOR_CREATE_NEW &&
         disposition <= QOR_TRUNCATE_EXISTING;
}

}  // namespace

FileInputStream::~FileInputStream() { Close(); }

u32 FileInputStream::AttachFile(_qor_file_t_ *file, int own) {
  // A second file is refused until Close lets go of the first, which keeps an owned one from being
  // dropped unclosed.
  if (file_) return INPUT_E_ATTACHED;
  if (!file) return INPUT_E_ARGUMENT;
  file_ = file;
  // Close closes an owned file but merely forgets a borrowed one, which stays open for its owner.
  own_ = own ? 1 : 0;
  return INPUT_OK;
}

u32 FileInputStream::OpenFile(const char *name, const param_list *options, u32 access,
                              u32 disposition) {
  if (file_) return INPUT_E_ATTACHED;
  if (!name || !open_arguments_known(access, disposition)) return INPUT_E_ARGUMENT;
  _qor_file_t_ *file = qor_file_open(name, options, access, disposition);
  if (!file) return INPUT_E_OPEN;
  file_ = file;
  own_ = 1;
  return INPUT_OK;
}

u32 FileInputStream::Close() {
  if (!file_) return INPUT_OK;
  if (own_ && qor_file_close(file_) != 0) return INPUT_E_CLOSE;
  file_ = nullptr;
  own_ = 0;
  return INPUT_OK;
}

// Measures by seeking: note the position, go to the end, come back. With 100 bytes and position 30
// the result is 70; a position past the end gives 0. The way back must land exactly on the old
// position, or later reads would start elsewhere.
u32 FileInputStream::Available(u64 *out) {
  if (!file_) return INPUT_E_NOT_OPEN;
  const i64 current = qor_file_seek(file_, 0, 1);
  if (current < 0) return INPUT_E_POSITION;
  const i64 end = qor_file_seek(file_, 0, 2);
  if (end < 0 || qor_file_seek(file_, current, 0) != current) return INPUT_E_POSITION;
  *out = end > current ? static_cast<u64>(end - current) : 0;
  return INPUT_OK;
}

u32 FileInputStream::Read(void *buf, u64 len, u64 *got) {
  *got = 0;
  // A stream without a file reads as empty with success, while Available, Seek and Tell report it
  // as not open.
  if (!file_) return INPUT_OK;
  const ssize_t n = qor_file_read(file_, buf, len);
  if (n < 0) return INPUT_E_READ;
  *got = static_cast<u64>(n);
  return INPUT_OK;
}

u32 FileInputStream::ReadSegments(InputSegmentWriter, void *, u64, u64 *) {
  return INPUT_E_NOT_IMPLEMENTED;
}

u32 FileInputStream::Seek(i64 offset, int whence) {
  if (!file_) return INPUT_E_NOT_OPEN;
  if (whence < 0 || whence > 2) return INPUT_E_ARGUMENT;
  return qor_file_seek(file_, offset, whence) < 0 ? INPUT_E_POSITION : INPUT_OK;
}

u32 FileInputStream::Tell(u64 *out) {
  if (!file_) return INPUT_E_NOT_OPEN;
  const i64 position = qor_file_seek(file_, 0, 1);
  if (position < 0) return INPUT_E_POSITION;
  *out = static_cast<u64>(position);
  return INPUT_OK;
}
