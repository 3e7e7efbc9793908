// UTF-16LE text in a byte buffer: converted appends and tagged UTF-16 entries.
#include "platform/buffer.h"

#include "platform/buffer_internal.h"
#include "platform/charset.h"
#include "platform/str.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The first len bytes of s (at most) in UTF-16 with a terminator: on the
// stack when short (paths and names, appended for every scanned object),
// else on the heap; no units when memory ran out.
class Utf16Scratch {
 public:
  Utf16Scratch(const char *s, size_t len)
      : units_(len < std::size(local_) ? local_
                                       : static_cast<u16 *>(malloc((len + 1) * sizeof(u16)))) {
    if (units_) length_ = StrToUtf16(s, units_, len + 1);
  }
  ~Utf16Scratch() {
    if (units_ != local_) free(units_);
  }
  Utf16Scratch(const Utf16Scratch &) = delete;
  Utf16Scratch &operator=(const Utf16Scratch &) = delete;

  const u16 *units() const { return units_; }
  // Bytes of the units and their terminator.
  size_t bytes_with_terminator() const { return (length_ + 1) * sizeof(u16); }

 private:
  u16 local_[512];
  u16 *units_;
  size_t length_ = 0;
};

buffer *append_as_text(buffer *buf, const u16 *w, bool with_nul) {
  size_t size = Utf16Len(w) * MB_CUR_MAX + 32;
  auto *text = static_cast<char *>(malloc(size));
  if (!text) return nullptr;
  Utf16ToStr(w, text, size);
  buffer *res = BufferAppend(buf, text, strlen(text) + with_nul);
  free(text);
  return res;
}

}  // namespace

buffer *buffer_append_as_utf16z(buffer *buf, const char *s, size_t len) {
  const Utf16Scratch text(s, len);
  if (!text.units()) return buf;
  return BufferAppend(buf, text.units(), text.bytes_with_terminator());
}

buffer *BufferAppendStringUtf16(buffer *buf, const char *s) {
  return buffer_append_as_utf16z(buf, s, strlen(s));
}

buffer *BufferAppendUtf16(buffer *buf, const u16 *w) {
  return BufferAppend(buf, w, Utf16Len(w) * sizeof(u16));
}

buffer *BufferAppendUtf16AsText(buffer *buf, const u16 *w) { return append_as_text(buf, w, false); }

buffer *BufferAppendUtf16AsTextZ(buffer *buf, const u16 *w) { return append_as_text(buf, w, true); }

int BufferAppendTaggedUtf16(buffer *buf, u32 tag, const u16 *w) {
  return BufferAppendTagged(buf, tag, w, (Utf16Len(w) + 1) * sizeof(u16));
}

int BufferAppendTaggedString(buffer *buf, u32 tag, const char *s) {
  if (!s) return -1;
  const Utf16Scratch text(s, strlen(s));
  if (!text.units()) return -1;
  return BufferAppendTagged(buf, tag, text.units(), text.bytes_with_terminator());
}
