// Fuzzes the decoders of outside text added around the parser: message
// documents, in-place reformatting, Base64 of UTF-16 text and the three-byte
// UTF-8 conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/xml/xml_access.h"
#include "transport/xml/xml_base64.h"

// Feeds one input to each decoder in turn and aborts when a result contradicts itself, which the
// fuzzer reports as a crash. The steps share only the raw input, since each works on its own copy
// or output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  _XML_NODE *payload = nullptr;
  if (_XML_HANDLE *msg = XML_OpenMessage(text, size, &payload)) {
    if (!payload || payload->parent->parent != XML_GetRootElement(msg)) abort();
    XML_FreeMessage(msg);
  }

  std::vector<char> buffer(data, data + size);
  buffer.push_back(0);
  // Reformatting happens in place and can lengthen the text: 10 input bytes become 11 with the
  // terminator, then 86 of capacity.
  buffer.resize(buffer.size() * 2 + 64);
  size_t capacity = buffer.size();
  if (XML_ReformatText(buffer.data(), &capacity) == 0 && strlen(buffer.data()) + 1 != capacity)
    abort();

  std::vector<u16> units(size / 2);
  // Copying avoids misaligned u16 reads; an odd last byte is dropped.
  if (!units.empty()) memcpy(units.data(), data, units.size() * 2);
  std::vector<u8> out(units.size());
  size_t got = 0;
  Base64DecodeUtf16(units.data(), units.size(), out.data(), out.size(), &got);

  std::vector<wchar_t> wide(size + 1);
  const size_t need = XML_Utf8ToWide(text, size, nullptr, 0);
  const size_t made = XML_Utf8ToWide(text, size, wide.data(), wide.size());
  // The sizing pass and the writing pass must agree.
  if (made != need || made > wide.size() || (made && wide[made - 1] != 0)) abort();
  return 0;
}
