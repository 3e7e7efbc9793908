// The query buffer of 4033: the detections of a scanned object as records
// with their texts, laid out after a four-word header and the record
// offsets.
#include <cstring>
#include <string>
#include <vector>

#include "modules/scanner/scan.h"

namespace {

// Builds the whole answer in a byte vector and copies it out only when it fits the caller's
// buffer. Layout appends records and texts at the end and fills in words reserved earlier as
// zeros. Word 0 takes the total size in bytes and word 3 the record count; words 1 and 2 stay
// zero. Record offsets count from the start of the buffer, text offsets from the start of their
// record.
constexpr uint32_t kHeaderWords = 4;
constexpr uint32_t kRecordWords = 5;
constexpr char16_t kAction[] = u"detected";

class Layout {
 public:
  explicit Layout(std::vector<unsigned char> *out) : out_(out) {}

  uint32_t Put(const void *data, size_t bytes) {
    const uint32_t at = static_cast<uint32_t>(out_->size());
    const unsigned char *p = static_cast<const unsigned char *>(data);
    out_->insert(out_->end(), p, p + bytes);
    return at;
  }
  uint32_t PutText(const std::u16string &text) {
    return Put(text.c_str(), (text.size() + 1) * sizeof(char16_t));
  }
  // Copied as bytes because texts come in two-byte units, so a record after them may start off a
  // four-byte boundary.
  void PutWord(size_t at, uint32_t word) { memcpy(out_->data() + at, &word, sizeof word); }

 private:
  std::vector<unsigned char> *out_;
};

}  // namespace

uint32_t scanner_query(Object *object, uint32_t selector, void *buffer, uint64_t size) {
  size_t count;
  if (selector == SCANNER_QUERY_DETECTIONS) {
    count = object->found.size();
  } else if (selector == SCANNER_QUERY_INFORMATION) {
    count = object->found.empty() ? 0 : 1;
  } else {
    return 7000;
  }
  std::vector<unsigned char> out((kHeaderWords + count) * sizeof(uint32_t), 0);
  Layout layout(&out);
  for (size_t i = 0; i < count; i++) {
    const ScannerSignature *sig = object->found[i];
    const uint32_t record = layout.Put(std::vector<uint32_t>(kRecordWords, 0).data(),
                                       kRecordWords * sizeof(uint32_t));
    layout.PutWord((kHeaderWords + i) * sizeof(uint32_t), record);
    layout.PutWord(record, sig->code);
    const std::u16string texts[] = {object->name, sig->threat, kAction, sig->information};
    for (size_t t = 0; t < 4; t++) {
      // With one detection the record starts at 16 + 4 = 20 and its first text at 20 + 20 = 40,
      // which is stored as 20.
      layout.PutWord(record + (t + 1) * sizeof(uint32_t), layout.PutText(texts[t]) - record);
    }
  }
  layout.PutWord(0, static_cast<uint32_t>(out.size()));
  layout.PutWord(3 * sizeof(uint32_t), static_cast<uint32_t>(count));
  if (!buffer) return 7010;
  if (size < out.size()) {
    // A short buffer still receives the needed size, if it has room for that one word.
    if (size >= sizeof(uint32_t)) memcpy(buffer, out.data(), sizeof(uint32_t));
    return 7009;
  }
  memcpy(buffer, out.data(), out.size());
  return 0;
}
