// Operation 4034's support-form answers: small fixed lists laid out as the
// host reads them, and an empty support host.
#include "modules/scanner/support_lists.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kTooSmall = 7009;
constexpr uint32_t kServerAnswerBytes = 268;

// Selector 10: case types as {code, title, group}. The remote-administration
// entry is offered only where the installation asks for it (the host filters).
const std::u16string kCaseTypes[][3] = {
    {u"AV", u"Scanning and detection", u"product"},
    {u"UPD", u"Module updates", u"product"},
    {u"CACHE", u"Scan cache and guests", u"product"},
    {u"OVR", u"Remote administration", u"service"},
};

const std::u16string kCountries[] = {u"Austria", u"Germany", u"Slovakia", u"United Kingdom",
                                     u"United States"};

// Copies the word bytewise, so at needs no alignment; at + 4 must lie within out, because nothing
// here grows it.
void put_word(std::vector<unsigned char> &out, size_t at, uint32_t word) {
  memcpy(out.data() + at, &word, sizeof word);
}

// Appends the text with its terminating zero and returns where it began. That is an offset, not a
// pointer, because a later insert may move the buffer.
uint32_t put_text(std::vector<unsigned char> &out, const std::u16string &text) {
  const uint32_t at = static_cast<uint32_t>(out.size());
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.c_str());
  out.insert(out.end(), bytes, bytes + (text.size() + 1) * sizeof(char16_t));
  return at;
}

std::vector<unsigned char> list_of(uint32_t selector) {
  const bool case_types = selector == SCANNER_SUPPORT_CASE_TYPES;
  const uint32_t count = case_types ? sizeof kCaseTypes / sizeof kCaseTypes[0]
                                    : sizeof kCountries / sizeof kCountries[0];
  const uint32_t entry_words = case_types ? 3 : 1;
  // The entry table is reserved before any text, so the texts land behind it: five countries give
  // 16 + 5 * 4 = 36, putting "Austria" at 36 and "Germany" at 52. The zero fill also leaves word
  // 1, the status, at 0.
  std::vector<unsigned char> out(kHeaderBytes + count * entry_words * 4, 0);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t t = 0; t < entry_words; ++t) {
      const uint32_t at = put_text(out, case_types ? kCaseTypes[i][t] : kCountries[i]);
      put_word(out, kHeaderBytes + (i * entry_words + t) * 4, at);
    }
  }
  // Both sizes wait until here, since they are known only once the last text is in.
  put_word(out, 0, static_cast<uint32_t>(out.size()));
  put_word(out, 8, count);
  put_word(out, 12, static_cast<uint32_t>(out.size()) - kHeaderBytes);
  return out;
}

}  // namespace

uint32_t scanner_support_answer(uint32_t selector, void *out, uint64_t size) {
  if (!out || size < kHeaderBytes) return 7010;
  if (selector == SCANNER_SUPPORT_SERVER) {
    if (size < kServerAnswerBytes) return 7010;
    memset(out, 0, kServerAnswerBytes);
    // Offset 16 lies in the zeroed bytes, so the host reads a terminator at once.
    const uint32_t host_at = kHeaderBytes;  // an empty text: zeroed above
    memcpy(static_cast<unsigned char *>(out) + 8, &host_at, sizeof host_at);
    return 0;
  }
  // Must precede list_of, which takes anything but selector 10 for the countries.
  if (selector != SCANNER_SUPPORT_CASE_TYPES && selector != SCANNER_SUPPORT_COUNTRIES) return 7000;
  const std::vector<unsigned char> list = list_of(selector);
  if (size < list.size()) {
    // A short buffer still returns 0; only the status word tells the caller to retry with 16 more
    // bytes than word 3.
    const uint32_t header[4] = {static_cast<uint32_t>(list.size()), kTooSmall, 0,
                                static_cast<uint32_t>(list.size()) - kHeaderBytes};
    memcpy(out, header, sizeof header);
    return 0;
  }
  memcpy(out, list.data(), list.size());
  return 0;
}
