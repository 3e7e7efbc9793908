// The XML store's text buffers: the value buffer grows, the caller's output
// buffer only counts what does not fit so that its needed size is known.
// Values may be secrets ("PASS"), so value bytes are wiped before their
// memory goes back.
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "transport/xml/xml_internal.h"

bool xml_buffer_init(XmlTextBuffer *buf, u32 ascii) {
  *buf = XmlTextBuffer{};
  buf->data = static_cast<u8 *>(malloc(XML_BUFFER_STEP));
  if (!buf->data) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  buf->capacity = XML_BUFFER_STEP;
  buf->growable = 1;
  buf->ascii = ascii;
  return true;
}

void xml_buffer_free(XmlTextBuffer *buf) {
  if (buf->data) explicit_bzero(buf->data, buf->used);
  free(buf->data);
  buf->data = nullptr;
  buf->capacity = buf->used = buf->cursor = 0;
}

namespace {

// Whole steps; by half the capacity at least so that long values do not
// copy the buffer once per step.
bool grow(XmlTextBuffer *buf, u64 need) {
  u64 capacity = buf->capacity + buf->capacity / 2;
  if (capacity < need) capacity = need;
  capacity = (capacity + XML_BUFFER_STEP - 1) / XML_BUFFER_STEP * XML_BUFFER_STEP;
  u8 *data = static_cast<u8 *>(malloc(capacity));
  if (!data) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return false;
  }
  if (buf->data) {
    memcpy(data, buf->data, buf->used);
    explicit_bzero(buf->data, buf->used);
    free(buf->data);
  }
  buf->data = data;
  buf->capacity = capacity;
  return true;
}

}  // namespace

bool xml_buffer_write(XmlTextBuffer *buf, const void *bytes, size_t n) {
  const u64 end = buf->cursor + n;
  if (end > buf->capacity) {
    if (!buf->growable) {
      buf->overflow = 1;
      if (buf->cursor < buf->capacity) {
        memcpy(buf->data + buf->cursor, bytes, buf->capacity - buf->cursor);
      }
      buf->cursor = end;
      buf->used = end;
      return true;
    }
    if (!grow(buf, end)) {
      buf->overflow = 1;
      return false;
    }
  }
  memcpy(buf->data + buf->cursor, bytes, n);
  buf->cursor = end;
  if (end > buf->used) buf->used = end;
  return true;
}

bool xml_buffer_put(XmlTextBuffer *buf, u8 byte) { return xml_buffer_write(buf, &byte, 1); }
