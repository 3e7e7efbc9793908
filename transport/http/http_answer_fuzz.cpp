// Feeds arbitrary answers through a memory-backed connection into the head
// parser and the body readers, blocking and not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/http/http_response.h"
#include "transport/http/http_result.h"

namespace {

// Serves the input in small reads; non-blocking reads run dry every few
// calls so the partial-line paths are taken too.
class MemoryConnection : public CTransportSSL {
 public:
  MemoryConnection(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  int Read(void *buf, size_t size, u64 *got) override { return Take(buf, size, got); }
  int ReadSome(void *buf, size_t size, u64 *got) override {
    if (++calls_ % 7 == 0) {
      *got = 0;
      return HTTP_NO_DATA_NOW;
    }
    return Take(buf, size, got);
  }
  ssize_t Send(const void *, size_t len) override { return static_cast<ssize_t>(len); }
  void Disconnect() override {}

 private:
  int Take(void *buf, size_t size, u64 *got) {
    *got = 0;
    if (at_ >= size_) return HTTP_END;
    size_t n = size_ - at_ < size ? size_ - at_ : size;
    if (n > 13) n = 13;
    memcpy(buf, data_ + at_, n);
    at_ += n;
    *got = n;
    return HTTP_OK;
  }
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
  unsigned calls_ = 0;
};

void run(const uint8_t *data, size_t size, int blocking) {
  MemoryConnection connection(data, size);
  http_response answer;
  char *pending = nullptr;
  int result;
  int rounds = 0;
  do {
    result = http_read_response_head(&connection, &answer, blocking, &pending);
  } while (result == HTTP_NO_DATA_NOW && ++rounds < 100000);
  free(pending);
  if (result != HTTP_OK) return;
  http_body_cursor cursor;
  cursor.connection = &connection;
  cursor.answer = &answer;
  char buf[61];
  for (rounds = 0; rounds < 100000; ++rounds) {
    u64 got = 0;
    result = http_read_body(&cursor, buf, sizeof buf, &got, blocking);
    if (result != HTTP_OK && result != HTTP_NO_DATA_NOW) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size, 1);
  run(data, size, 0);
  return 0;
}
