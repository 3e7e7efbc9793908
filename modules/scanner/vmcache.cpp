// Reading the scan-cache client records out of the host's tagged system
// information, and keeping them (the key wiped whenever it is replaced).
#include "modules/scanner/vmcache.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A refresh asks the host for its information twice, first for the size and then for the bytes,
// filters the answer into a fresh vector and swaps that into one shared store, which the reader
// copies from. A mutex guards the store and is taken only after both host calls, so it is not held
// while host code runs. The swap comes last, so a refresh that fails leaves the earlier records in
// place.
constexpr uint32_t kBufferTooSmall = 7009;
constexpr uint32_t kNoMemory = 7002;
constexpr uint32_t kInvalidArgument = 7010;
constexpr size_t kRecordHeader = 8;

std::mutex kept_lock;
std::vector<uint8_t> kept;

// explicit_bzero is used because an ordinary memset just before clear() may be dropped as a dead
// store.
void wipe(std::vector<uint8_t> *bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  bytes->clear();
}

// The cache records of a tagged sequence; a record that runs past the end
// ends the walk.
std::vector<uint8_t> cache_records(const uint8_t *info, uint64_t size) {
  std::vector<uint8_t> found;
  uint64_t at = 0;
  while (size - at >= kRecordHeader) {
    uint32_t header[2];
    memcpy(header, info + at, sizeof header);
    // With 20 bytes, a first record of length 4 ends at 12 and leaves 8, so the second must have
    // length 0.
    if (header[1] > size - at - kRecordHeader) break;
    const uint64_t end = at + kRecordHeader + header[1];
    if (header[0] == SCANNER_TAG_VMCACHE_SERVERS || header[0] == SCANNER_TAG_VMCACHE_KEY)
      found.insert(found.end(), info + at, info + end);
    at = end;
  }
  return found;
}

}  // namespace

uint32_t scanner_vmcache_changed(HostCallback host) {
  if (!host) return kInvalidArgument;
  uint64_t size = 0;
  uint32_t rc = host(SCANNER_HOST_SYSTEM_INFO, static_cast<void *>(nullptr), &size);
  if (rc != 0 && rc != kBufferTooSmall) return rc;
  std::vector<uint8_t> info;
  try {
    info.resize(size);
    rc = host(SCANNER_HOST_SYSTEM_INFO, static_cast<void *>(info.data()), &size);
    if (rc != 0) {
      wipe(&info);
      return rc;
    }
    // The second call may report fewer bytes than the first, and the smaller count keeps stale
    // tail bytes out of the walk.
    std::vector<uint8_t> records = cache_records(info.data(), size < info.size() ? size : info.size());
    wipe(&info);
    std::lock_guard<std::mutex> hold(kept_lock);
    wipe(&kept);
    kept.swap(records);
  } catch (const std::bad_alloc &) {
    wipe(&info);
    return kNoMemory;
  }
  return 0;
}

uint32_t scanner_vmcache_records(void *out, uint64_t capacity, uint64_t *size) {
  if (!size) return kInvalidArgument;
  std::lock_guard<std::mutex> hold(kept_lock);
  *size = kept.size();
  // The size is already written here, so a caller can probe with capacity 0 and then allocate.
  if (capacity < kept.size()) return kBufferTooSmall;
  if (out && !kept.empty()) memcpy(out, kept.data(), kept.size());
  return 0;
}
