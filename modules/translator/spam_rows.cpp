// Reading antispam log records into their column texts.
#include "modules/translator/spam_rows.h"

#include <cstring>

#include "modules/confeng/utf16.h"

namespace {

// Turns one record body into four UTF-8 strings, or into an empty list and false. The header's
// length is checked first, which keeps the reads at fixed places inside the body; each stored text
// offset then gets its own bounds check in text_at. The columns are filled only after all three
// texts were read, so a refused body leaves no partial row.
constexpr size_t kHeaderSize = 60;
constexpr size_t kScoreAt = 8;
constexpr size_t kActionAt = 10;
constexpr size_t kTextOffsetsAt = 32;
constexpr size_t kTexts = 3;
constexpr uint16_t kActionSpam = 1;
constexpr uint16_t kActionAccepted = 4;

uint16_t u16_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t u32_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The text at offset (0: empty) -> false when it does not end inside the body.
bool text_at(const uint8_t *body, size_t length, uint32_t offset, std::string *out) {
  out->clear();
  if (offset == 0) return true;
  if (offset < kHeaderSize || offset >= length) return false;
  std::vector<uint16_t> units;
  for (size_t at = offset;; at += 2) {
    // Checked before each unit is read: with offset 60 and length 63, the unit at 60 fits, but the
    // next would end at 64 and the text is refused.
    if (at + 2 > length) return false;
    const uint16_t unit = u16_at(body + at);
    // The zero unit is stored too, because utf16_to_utf8 gets no length.
    units.push_back(unit);
    if (unit == 0) break;
  }
  *out = utf16_to_utf8(units.data());
  return true;
}

std::string verdict_text(uint16_t action, uint16_t score) {
  if (action == kActionSpam) return "spam, score " + std::to_string(score);
  if (action == kActionAccepted) return "no spam, score " + std::to_string(score);
  return "not rated";
}

}  // namespace

bool spam_rows_fields(const uint8_t *body, size_t length, std::vector<std::string> *fields) {
  fields->clear();
  if (!body || length < kHeaderSize) return false;
  std::string texts[kTexts];
  for (size_t i = 0; i < kTexts; i++)
    if (!text_at(body, length, u32_at(body + kTextOffsetsAt + 4 * i), &texts[i])) return false;
  for (const std::string &text : texts) fields->push_back(text);
  fields->push_back(verdict_text(u16_at(body + kActionAt), u16_at(body + kScoreAt)));
  return true;
}
