// Runs the decoders of outside text over arbitrary bytes into rooms of
// several sizes: each must stay inside its room and keep it terminated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/escape.h"

namespace {

constexpr unsigned char kGuard = 0x5A;

template <typename T>
void check_room(const std::vector<T> &out, size_t room, size_t written) {
  if (room != 0 && (written >= room || out[written] != 0)) abort();
  for (size_t i = room; i < out.size(); ++i)
    if (out[i] != static_cast<T>(kGuard)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (size_t room : {size_t{0}, size_t{1}, size_t{5}, size + 1, size * 3 + 1}) {
    std::vector<char> out(room + 8, static_cast<char>(kGuard));
    size_t escapes = 0;
    check_room(out, room, PercentDecode(text.data(), size, out.data(), room, 1, 1, &escapes));
    if (escapes > size / 3) abort();
    check_room(out, room, PercentDecodeBytes(text.data(), size, out.data(), room));

    std::vector<wchar_t> wide(room + 8, static_cast<wchar_t>(kGuard));
    check_room(wide, room, PercentDecodeWcs(text.data(), size, wide.data(), room));

    // The XML decoder reads terminated text.
    std::vector<char> xml(room + 8, static_cast<char>(kGuard));
    XmlUnescape(text.c_str(), xml.data(), room);
    check_room(xml, room, room ? strlen(xml.data()) : 0);
    std::vector<wchar_t> xml_wide(room + 8, static_cast<wchar_t>(kGuard));
    XmlUnescapeToWcs(text.c_str(), xml_wide.data(), room);
    for (size_t i = room; i < xml_wide.size(); ++i)
      if (xml_wide[i] != static_cast<wchar_t>(kGuard)) abort();
  }
  return 0;
}
