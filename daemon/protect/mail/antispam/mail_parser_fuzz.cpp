// Arbitrary bytes as a mail, with every field processed and kept and all
// body data delivered and retained.
#include <cstring>

#include "daemon/protect/mail/antispam/mail_parser.h"

namespace {

class BytesContainer : public AsDataContainer {
 public:
  BytesContainer(const u8 *data, size_t size) : data_(data), size_(size) {}
  bool Read(void *buffer, u32 length, u32 *read) override {
    size_t n = size_ - pos_ < length ? size_ - pos_ : length;
    // Odd pieces so that lines straddle reads.
    if (n > 61) n = 61;
    memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    return true;
  }

 private:
  const u8 *data_;
  size_t size_;
  size_t pos_ = 0;
};

int WantEverything(AsMailEvent *event) {
  if (event->code == 12) event->decode->want_data = 1;
  if (event->code == 13) event->decode->retain = 1;
  if (event->code == 14) event->decode->release = event->decode->longest_line & 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  parser.max_header_line = 200;
  parser.max_body_line = 300;
  parser.decode_buffer_size = 600;
  parser.arena_chunk = 256;
  if (parser.Allocate(1024, 256) != 0) __builtin_trap();
  BytesContainer container(data, size);
  parser.Parse(&container, WantEverything);
  parser.ReleaseAndCheck();
  return 0;
}
