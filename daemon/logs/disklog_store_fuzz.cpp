// Arbitrary file bytes as a disk-log store: opened for reading (walked
// sequentially, by position and through the index), then opened for
// writing and trimmed, compacted and walked again. Most inputs are first
// shaped into a plausible store (a header with the magic, records with
// theirs) so that the run reaches past the magic checks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_testutil.h"

namespace {

using disklog_test::Store;
using disklog_test::open_store;

// Every input syncs several files: on a memory file system that costs no
// disk flush.
const file_test::TempDir &work_dir() {
  static const file_test::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  return dir;
}

void walk(disklog_store *s) {
  std::vector<u8> buf(64);
  disklog_store_rewind(s);
  for (;;) {
    u32 size = static_cast<u32>(buf.size());
    const int rc = disklog_store_read_next(s, nullptr, buf.data(), &size, nullptr, nullptr, nullptr);
    if (rc == 8) {
      buf.resize(size);
      continue;
    }
    if (rc != 0) break;
    const u64 offset = disklog_store_cursor_offset(s);
    u32 need = 0;
    if (disklog_store_read_record_at(s, offset, buf.data(), static_cast<u32>(buf.size()), &need) == 0)
      disklog_parse_record_header(buf.data(), need, nullptr, nullptr, nullptr);
  }
  const u32 count = disklog_store_index_count(s);
  for (u32 pos = 0; pos < count; ++pos) {
    u32 size = static_cast<u32>(buf.size());
    if (disklog_store_read_indexed_record(s, pos, buf.data(), &size) == 8) buf.resize(size);
  }
}

class Input {
 public:
  Input(const u8 *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  u8 byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  u32 word() { return byte() | byte() << 8 | byte() << 16 | static_cast<u32>(byte()) << 24; }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const u8 *data_;
  size_t size_;
  size_t pos_ = 0;
};

// A header and records built from the input, each field mostly sound and
// sometimes not, as steered by control bytes.
std::string shaped_store(Input in) {
  const u8 mode = in.byte();
  const u32 header_length = (mode & 4) ? 52 : 56;
  std::string body;
  u32 id = 0;
  while (!in.empty() && body.size() < 4096) {
    const u8 ctl = in.byte();
    const std::string payload = in.bytes(ctl & 31);
    u32 total = 36 + static_cast<u32>(payload.size());
    u32 rec_header = 36;
    if (ctl & 0x80) total = in.word();
    if (ctl & 0x40) rec_header = in.byte();
    body += disklog_test::record(in.byte(), (ctl & 0x20) ? in.byte() : id, in.byte(), in.byte(),
                                 in.byte(), payload, total, rec_header);
    ++id;
  }
  const u32 count = (mode & 16) ? in.byte() : id;
  u64 end = header_length + body.size();
  if (mode & 8) end -= std::min<u64>(in.byte(), body.size());
  std::string header =
      disklog_test::file_header(56, count, end, in.byte(), in.byte(), in.byte(), in.byte());
  header.replace(4, 4, disklog_test::put32(header_length));
  return header.substr(0, header_length) + body;
}

bool small_kind(const void *, u32 length, u32 kind) { return (kind ^ length) & 1; }

}  // namespace

// One input allocates and frees a few hundred kilobytes of buffers; a
// quarantine of 16 MiB still holds every block an input freed, while the
// default 256 MiB made each allocation land on fresh pages.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::string dir = work_dir().path();
  const std::string path = dir + "/log.dat";
  const bool raw = size > 0 && (data[0] & 3) == 0;
  file_test::write_file(path,
                        raw ? std::string(reinterpret_cast<const char *>(data), size)
                            : shaped_store(Input(data, size)),
                        0600);
  if (Store r = open_store(path, DISKLOG_OPEN_INDEXED)) walk(r.get());
  if (Store r = open_store(path, 0)) {
    disklog_store_enable_index(r.get());
    walk(r.get());
  }
  if (Store w = open_store(path, DISKLOG_OPEN_WRITE)) {
    const u64 cutoff = size > 1 ? data[size - 1] : 0;
    disklog_store_delete_where(w.get(), 0, small_kind);
    if (Store archive = open_store(dir + "/archive.dat", DISKLOG_OPEN_WRITE))
      disklog_store_trim(w.get(), cutoff, 200, 100, archive.get());
    disklog_store_compact(w.get());
    walk(w.get());
    disklog_store_append_simple(w.get(), 1, data, static_cast<u32>(size));
    disklog_store_clear(w.get());
  }
  for (const std::string &name : disklog_test::list_dir(dir)) unlink((dir + "/" + name).c_str());
  return 0;
}
