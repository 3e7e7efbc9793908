// Feeds arbitrary bytes to the text decoders: as UTF-8 / locale text and as
// UTF-16LE units, into buffers of several sizes; and as a file name, whose
// text form must read back to the same bytes.
#include "platform/charset.h"
#include "platform/charset_name_testutil.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;
  if (!locale_set) abort();

  std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();  // cut at the first NUL like any C string

  size_t decoded = 0;
  for (const char *p = s; *p;) {
    size_t length = 0;
    Utf8DecodeChar(p, &length);
    if (length == 0 || length > strlen(p)) abort();
    p += length;
    ++decoded;
  }
  if (Utf8IsValid(s) && decoded + 1 != Utf8CharCount(s)) abort();

  char *name_text = NameToText(s);
  if (!name_text || name_text_test::name_of(name_text) != s || !(Utf8IsValid(name_text) || !*s))
    abort();
  free(name_text);

  size_t room = size % 17 + 1;
  std::vector<wchar_t> wide(room);
  std::vector<u16> utf16(room);
  std::vector<char> narrow(room);
  if (Utf8ToWcs(s, nullptr, 0) != Utf8CharCount(s)) abort();
  size_t n = Utf8ToWcs(s, wide.data(), room);
  if (n > room || wcslen(wide.data()) >= room) abort();
  StrToUtf16(s, utf16.data(), room);
  StrToWcs(s, wide.data(), room);
  if (wcslen(wide.data()) >= room) abort();

  std::vector<u16> units(size / 2 + 1, 0);
  memcpy(units.data(), data, size / 2 * 2);
  Utf16ToStr(units.data(), narrow.data(), room);
  if (strlen(narrow.data()) >= room) abort();
  Utf16ToWcs(units.data(), wide.data(), room);
  WcsToStr(wide.data(), narrow.data(), room);
  if (strlen(narrow.data()) >= room) abort();
  WcsToUtf8(wide.data(), narrow.data(), room);
  return 0;
}
