// Hole-keeping copy between descriptors (SEEK_DATA and SEEK_HOLE).
#include "platform/sparse_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr size_t kChunk = 64 * 1024;

SparseCopyResult failed(SparseCopyFailure failure, int error) {
  return {failure, error ? error : EIO};
}

// Writes all of data at offset; false with errno on the first failure (a
// write that takes nothing is a full disk).
bool write_at(int out, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(out, data, size, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
}

// The start and end of the next data range of in at or after at, below
// end; false when only a hole is left. A file system without hole
// queries has all its bytes as data.
bool next_data(int in, off_t at, off_t end, off_t *start, off_t *stop) {
  const off_t data = lseek(in, at, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return false;
    *start = at;
    *stop = end;
    return true;
  }
  if (data >= end) return false;
  const off_t hole = lseek(in, data, SEEK_HOLE);
  *start = data;
  *stop = hole <= data || hole > end ? end : hole;
  return true;
}

}  // namespace

SparseCopyResult sparse_copy(int in, off_t from, int out, off_t to) {
  struct stat source;
  if (fstat(in, &source) != 0) return failed(SparseCopyFailure::kRead, errno);
  // lseek moves the position of a descriptor shared with its owner: it is
  // put back when the copy is done.
  const off_t position = lseek(in, 0, SEEK_CUR);
  off_t end = source.st_size;
  std::vector<char> chunk(kChunk);
  SparseCopyResult result{SparseCopyFailure::kNone, 0};
  for (off_t at = from, start = 0, stop = 0;
       at < end && result.failure == SparseCopyFailure::kNone && next_data(in, at, end, &start, &stop);
       at = stop) {
    for (off_t offset = start; offset < stop;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), stop - offset));
      const ssize_t got = pread(in, chunk.data(), want, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = failed(SparseCopyFailure::kRead, errno);
        break;
      }
      if (got == 0) {
        end = stop = offset;
        break;
      }
      if (!write_at(out, chunk.data(), static_cast<size_t>(got), to + (offset - from))) {
        result = failed(SparseCopyFailure::kWrite, errno);
        break;
      }
      offset += got;
    }
  }
  if (position >= 0) lseek(in, position, SEEK_SET);
  if (result.failure != SparseCopyFailure::kNone) return result;
  // A hole at the end: the copy's size says how far the source reached.
  struct stat copy;
  const off_t copy_end = to + (end > from ? end - from : 0);
  if (fstat(out, &copy) != 0 || (copy.st_size < copy_end && ftruncate(out, copy_end) != 0))
    return failed(SparseCopyFailure::kWrite, errno);
  return result;
}
