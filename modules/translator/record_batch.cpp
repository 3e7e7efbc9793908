// Rendering record batches into text lines.
#include "modules/translator/record_batch.h"

#include <cstdio>
#include <cstring>

#include "modules/translator/event_rows.h"
#include "modules/translator/field_rows.h"
#include "modules/translator/spam_rows.h"

namespace {

// A list of offsets ended by 0xFFFFFFFF leads to the record images in a batch, and each image is
// checked against the batch before its body becomes a line of text. The body goes to the event
// reader if its kind says so, then to a field reader chosen by log type, and failing these it is
// shown as a byte count. record_batch_named looks at the first offset only, as a cheap test before
// a full rendering.
constexpr uint32_t kRecordMagic = 0x638BCFDC;
constexpr uint32_t kImageHeader = 36;
constexpr uint32_t kEndOfOffsets = 0xFFFFFFFF;
constexpr uint32_t kEventKind = 0x10002;
// Offsets only up to this many records are followed.
constexpr size_t kMaxRecords = 1u << 20;

uint32_t word_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

std::string body_text(uint32_t type, uint32_t kind, const uint8_t *body, size_t length) {
  if (kind == kEventKind) {
    EventRows rows;
    // An event body that cannot be read falls through to the readers chosen by log type.
    if (event_rows(body, length, &rows)) {
      std::string text;
      for (const auto &[label, value] : rows) {
        if (!text.empty()) text += "; ";
        text += label.empty() ? value : label + "=" + value;
      }
      return text;
    }
  }
  std::vector<std::string> fields;
  bool as_fields = false;
  if (field_rows_type(type)) {
    fields = record_fields(body, length);
    as_fields = true;
  } else if (type == kSpamLogType) {
    as_fields = spam_rows_fields(body, length, &fields);
  }
  if (as_fields) {
    std::string text;
    for (const std::string &field : fields) {
      if (!text.empty()) text += "|";
      text += field;
    }
    return text;
  }
  return std::to_string(length) + " bytes";
}

}  // namespace

bool record_batch_named(const uint8_t *batch, size_t length, const uint32_t *offsets) {
  // An empty list counts as a match, and the batch may then be null.
  if (offsets[0] == kEndOfOffsets) return true;
  return batch && offsets[0] <= length && length - offsets[0] >= kImageHeader &&
         word_at(batch + offsets[0]) == kRecordMagic;
}

bool record_batch_text(uint32_t type, const uint8_t *batch, size_t length,
                       const uint32_t *offsets, std::string *text) {
  text->clear();
  size_t n = 0;
  for (; offsets[n] != kEndOfOffsets; n++) {
    // This stops the walk when the end mark does not come; exactly 1048576 records still pass.
    if (n >= kMaxRecords) return false;
    const size_t at = offsets[n];
    if (!batch || at > length || length - at < kImageHeader) return false;
    const uint8_t *image = batch + at;
    const uint32_t total = word_at(image + 4);
    const uint32_t header = word_at(image + 8);
    // total includes the header, so a header of 36 and a total of 40 leave a body of 4 bytes.
    // Checking total against header first keeps that difference from wrapping.
    if (word_at(image) != kRecordMagic || header < kImageHeader || total < header ||
        total > length - at)
      return false;
    // The fixed words and three 32-bit numbers need at most 52 bytes with the terminator; the
    // body, which has no such limit, is added outside the buffer.
    char line[96];
    snprintf(line, sizeof line, "type %u record %u kind 0x%X: ", type, word_at(image + 16),
             word_at(image + 12));
    *text += line + body_text(type, word_at(image + 12), image + header, total - header) + "\n";
  }
  if (n == 0) *text = "type " + std::to_string(type) + ": no records\n";
  return true;
}
