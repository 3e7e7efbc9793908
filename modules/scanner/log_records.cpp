// Threat records of our own layout and the value tables decoded from them.
#include "modules/scanner/log_records.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Builds flat binary threat records from an object's detections, and turns such records or
// scan-start bodies into value tables that are read by offset. scanner_threat_record writes the
// layout that parse_threat accepts; the decoder picks a parser by kind, and both ways end in
// value_table. Results are assembled in a string first and copied whole only when they fit. No
// state is kept between calls.
constexpr uint32_t kThreatKind = 0x10001;
constexpr uint32_t kScanStartKind = 0x10004;
constexpr uint32_t kRecordTexts = 5;
constexpr uint32_t kRecordHeader = 12;
constexpr uint32_t kScanStartValues = 5;
constexpr uint32_t kDetectionsVariant = 3;
constexpr uint32_t kBufferTooSmall = 7009;
constexpr uint32_t kRecordTooSmall = 11003;
constexpr const char *kScanStartNames[] = {"PATHS", "TOTAL", "INFECTED", "CLEANED", "STATUS"};
constexpr char16_t kAction[] = u"detected";
// The indexes follow the order in which scanner_threat_record writes its five texts; change both
// together.
constexpr char16_t kThreatTexts[] = u"Name=0,Virus database=1,Threat=2,Action=3,Information=4";
constexpr char16_t kScanTexts[] = u"Time=0,Scanned=1,Detected=2,Cleaned=3,Virus database=4";

void put_word(std::string *out, uint32_t value) {
  out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

void put_text(std::string *out, const std::u16string &text) {
  out->append(reinterpret_cast<const char *>(text.c_str()), (text.size() + 1) * 2);
}

uint32_t word_at(const unsigned char *p, size_t at) {
  uint32_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// The texts of one of our threat records; false for anything else.
bool parse_threat(const unsigned char *body, uint64_t length, uint32_t *code,
                  std::vector<std::u16string> *texts) {
  // The length test comes first, so the header words are read only from a body that holds them.
  // Word 0 must equal the whole length, which refuses a cut or extended record.
  if (length < kRecordHeader || word_at(body, 0) != length || word_at(body, 8) != kRecordTexts)
    return false;
  *code = word_at(body, 4);
  texts->clear();
  std::u16string text;
  for (uint64_t at = kRecordHeader; at + 2 <= length; at += 2) {
    char16_t unit;
    memcpy(&unit, body + at, sizeof unit);
    if (unit != 0) {
      text.push_back(unit);
      continue;
    }
    texts->push_back(text);
    text.clear();
  }
  // Leftover units mean the last text had no NUL, and the record is refused.
  return texts->size() == kRecordTexts && text.empty();
}

// The bytes of the character reference or predefined entity at xml[at]
// (ampersand to semicolon, before end), 0 when none starts there.
size_t reference_length(const std::string &xml, size_t at, size_t end) {
  if (xml[at] != '&') return 0;
  const size_t semicolon = xml.find(';', at);
  // The distance limit keeps a stray ampersand from pairing with a far semicolon. "&#x1F600;" has
  // distance 8 and length 9.
  if (semicolon == std::string::npos || semicolon >= end || semicolon - at > 10) return 0;
  const std::string name = xml.substr(at + 1, semicolon - at - 1);
  static const char *const kNamed[] = {"amp", "lt", "gt", "quot", "apos"};
  for (const char *named : kNamed)
    if (name == named) return semicolon - at + 1;
  const bool hex = name.size() > 2 && name[0] == '#' && name[1] == 'x';
  const size_t digits_at = hex ? 2 : 1;
  // "&#x;" is no reference: without a digit it does not count as hex, and the 'x' then fails the
  // decimal check.
  if (name.size() <= digits_at || name[0] != '#') return 0;
  for (size_t i = digits_at; i < name.size(); i++)
    if (!(hex ? isxdigit(static_cast<unsigned char>(name[i]))
              : isdigit(static_cast<unsigned char>(name[i]))))
      return 0;
  return semicolon - at + 1;
}

// The code point of a reference's name (between '&' and ';'); U+FFFD for
// one beyond Unicode or a surrogate.
uint32_t reference_value(const std::string &name) {
  // Expects a name that reference_length accepted, so a numeric one has at least one digit after
  // its prefix and is too short to overflow strtoul.
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  const unsigned long value = name[1] == 'x' ? strtoul(name.c_str() + 2, nullptr, 16)
                                             : strtoul(name.c_str() + 1, nullptr, 10);
  return value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? 0xFFFD
                                                                   : static_cast<uint32_t>(value);
}

void put_code_point(std::u16string *out, uint32_t c) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
    // 0xDE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The VALUE attribute of the element whose NAME attribute is name, in the
// scan-start document, its references read; empty when there is none.
std::u16string named_value(const std::string &xml, const char *name) {
  const size_t at = xml.find(std::string("NAME=\"") + name + "\"");
  if (at == std::string::npos) return {};
  // Going back to the start of the tag lets VALUE stand before NAME as well as after it.
  const size_t tag = xml.rfind('<', at);
  const size_t end = xml.find('>', at);
  const size_t value = xml.find("VALUE=\"", tag == std::string::npos ? 0 : tag);
  // A VALUE past the closing '>' belongs to a later element and must not be taken for this one.
  if (value == std::string::npos || value > end) return {};
  const size_t close = xml.find('"', value + 7);
  if (close == std::string::npos || close > end) return {};
  std::u16string out;
  for (size_t i = value + 7; i < close; i++) {
    const size_t length = reference_length(xml, i, close);
    if (length) {
      put_code_point(&out, reference_value(xml.substr(i + 1, length - 2)));
      // The loop adds the last step itself: for "&amp;" this adds 4 and the loop 1.
      i += length - 1;
    } else {
      // Without the unsigned step, a byte such as 0xE9 could be sign-extended to 0xFFE9.
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(xml[i])));
    }
  }
  return out;
}

// Scan-start bodies are the scan's XML document, whose named values give
// the five values, or text lines; one entry of at least five values.
std::vector<std::u16string> scan_start_values(const unsigned char *body, uint64_t length) {
  if (length > 0 && body[0] == '<') {
    const std::string xml(reinterpret_cast<const char *>(body), length);
    std::vector<std::u16string> values;
    for (const char *name : kScanStartNames) values.push_back(named_value(xml, name));
    return values;
  }
  // Starts with one empty value so that back() is valid at once. "a\nb" gives "a", "b" and three
  // empty values; more than five lines are all kept.
  std::vector<std::u16string> values(1);
  for (uint64_t i = 0; i < length; i++) {
    if (body[i] == '\n') {
      values.emplace_back();
    } else {
      values.back().push_back(static_cast<char16_t>(body[i]));
    }
  }
  while (values.size() < kScanStartValues) values.emplace_back();
  return values;
}

// {size, 0, values per entry, entries, entry offsets}, then each entry
// {value word, value offsets from the entry} and its texts.
std::string value_table(uint32_t per_entry, uint32_t word,
                        const std::vector<std::vector<std::u16string>> &entries) {
  std::string out;
  for (uint32_t w : {0u, 0u, per_entry, static_cast<uint32_t>(entries.size())}) put_word(&out, w);
  // Positions are kept instead of pointers, because the string moves as it grows.
  const size_t offsets_at = out.size();
  out.append(entries.size() * 4, '\0');
  for (size_t e = 0; e < entries.size(); e++) {
    const uint32_t entry_at = static_cast<uint32_t>(out.size());
    memcpy(&out[offsets_at + e * 4], &entry_at, 4);
    put_word(&out, word);
    const size_t value_offsets = out.size();
    out.append(per_entry * 4, '\0');
    // Each entry must hold at least per_entry values, as they are indexed unchecked.
    for (uint32_t v = 0; v < per_entry; v++) {
      // With one entry of five values, the entry starts at 16 + 4 = 20 and its first text at
      // offset 4 + 20 = 24 from there.
      const uint32_t rel = static_cast<uint32_t>(out.size() - entry_at);
      memcpy(&out[value_offsets + v * 4], &rel, 4);
      put_text(&out, entries[e][v]);
    }
  }
  const uint32_t size = static_cast<uint32_t>(out.size());
  memcpy(&out[0], &size, 4);
  return out;
}

}  // namespace

// An index past the detections throws from at(); scanner_threat_record_op checks its index
// beforehand.
std::string scanner_threat_record(const Object *object, size_t index) {
  const ScannerSignature *sig = object->found.at(index);
  std::string out;
  // Holds the place of the total size, known only once the texts are appended.
  put_word(&out, 0);
  put_word(&out, sig->code);
  put_word(&out, kRecordTexts);
  const uint16_t *version = scanner_data_version();
  std::u16string version_text;
  for (size_t i = 0; version[i]; i++) version_text.push_back(static_cast<char16_t>(version[i]));
  for (const std::u16string &text :
       {object->name, version_text, std::u16string(sig->threat), std::u16string(kAction),
        std::u16string(sig->information)})
    put_text(&out, text);
  const uint32_t size = static_cast<uint32_t>(out.size());
  memcpy(&out[0], &size, 4);
  return out;
}

uint32_t scanner_threat_record_op(Object *object, void *buffer, uint64_t *size) {
  if (!size || object->reporting >= object->found.size()) return 7010;
  const std::string record = scanner_threat_record(object, object->reporting);
  // *size is the buffer's capacity on entry and the record's size afterwards, on success and on
  // refusal alike.
  if (!buffer || *size < record.size()) {
    *size = record.size();
    return kRecordTooSmall;
  }
  memcpy(buffer, record.data(), record.size());
  *size = record.size();
  return 0;
}

uint32_t scanner_log_decode(uint32_t kind, uint32_t variant, const void *body, uint64_t length,
                            void *out, uint64_t capacity) {
  const auto *bytes = static_cast<const unsigned char *>(body);
  if (!bytes || !out) return 7010;
  std::string table;
  if (kind == kThreatKind) {
    uint32_t code = 0;
    std::vector<std::u16string> texts;
    if (!parse_threat(bytes, length, &code, &texts)) return 7010;
    // This variant gives five entries of one value each, the other one entry of five; the code is
    // repeated in each entry.
    if (variant == kDetectionsVariant) {
      std::vector<std::vector<std::u16string>> entries;
      for (const std::u16string &text : texts) entries.push_back({text});
      table = value_table(1, code, entries);
    } else {
      table = value_table(kRecordTexts, code, {texts});
    }
  } else if (kind == kScanStartKind) {
    const std::vector<std::u16string> values = scan_start_values(bytes, length);
    table = value_table(static_cast<uint32_t>(values.size()), 0, {values});
  } else {
    return 7000;
  }
  if (capacity < table.size()) {
    // Word 0 of the table is its size, so a caller can pass a 4-byte buffer to learn how much it
    // needs. Below 4 bytes nothing is written.
    if (capacity >= 4) memcpy(out, table.data(), 4);
    return kBufferTooSmall;
  }
  memcpy(out, table.data(), table.size());
  return 0;
}

uint32_t scanner_log_text(uint32_t log_id, uint32_t number, uint16_t *out, uint64_t units) {
  if (!out || number != 1) return 7010;
  const char16_t *text = log_id == 1 ? kThreatTexts : log_id == 3 ? kScanTexts : nullptr;
  if (!text) return 7000;
  const size_t length = std::char_traits<char16_t>::length(text);
  // Units count UTF-16 units, and an equal count is refused because the NUL needs one more.
  if (units <= length) return kBufferTooSmall;
  memcpy(out, text, (length + 1) * sizeof(char16_t));
  return 0;
}
