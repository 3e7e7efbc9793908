// Serialisation: the declaration, then one element per line, each level
// indented by one more space, attributes re-escaped from their decoded form.
#include <cstring>

#include "platform/lasterr.h"
#include "transport/xml/xml_internal.h"

namespace {

// Writes the XML declaration and an element tree into the caller's buffer, or measures them when
// there is none. XML_SerializeElement resets the output state kept in the document, points it at
// the caller's memory and lets Element recurse through the tree. An undecodable value ends the
// walk at once; lack of room is found after it, when *len already holds the size needed.
class Serialiser {
 public:
  explicit Serialiser(_XML_HANDLE *doc) : doc_(doc), out_(&doc->output) {}

  // False only for a value that cannot be decoded.
  bool Element(const _XML_NODE *element, size_t depth) {
    Indent(depth);
    Text("<");
    Name(element);
    bool has_attributes = false, has_elements = false;
    // Attributes belong in the start tag wherever they stand among the children, so they get this
    // pass and elements a second one.
    for (const _XML_NODE *child = element->first_child; child; child = child->next_sibling) {
      if (child->type != XML_NODE_ATTRIBUTE) {
        has_elements = true;
        continue;
      }
      has_attributes = true;
      Text(" ");
      Name(child);
      Text("=\"");
      if (!Value(child)) return false;
      Text("\"");
    }
    // An element with neither attributes nor other children takes the long form, start and end tag
    // on two lines.
    if (has_attributes && !has_elements) {
      Text(" />\n");
      return true;
    }
    Text(">\n");
    for (const _XML_NODE *child = element->first_child; child; child = child->next_sibling)
      if (child->type == XML_NODE_ELEMENT && !Element(child, depth + 1)) return false;
    Indent(depth);
    Text("</");
    Name(element);
    Text(">\n");
    return true;
  }

  void Text(const char *text) { xml_buffer_write(out_, text, strlen(text)); }

 private:
  void Indent(size_t depth) {
    for (size_t i = 0; i < depth; ++i) xml_buffer_put(out_, ' ');
  }

  // One byte per character: the low 8 bits.
  void Name(const _XML_NODE *node) {
    for (const wchar_t *c = node->name; *c; ++c) xml_buffer_put(out_, static_cast<u8>(*c));
  }

  bool Value(const _XML_NODE *attr) {
    XmlValueReader reader = xml_value_reader(doc_, attr);
    u32 code;
    int rc;
    while ((rc = xml_value_next(&reader, &code)) > 0) xml_escape_char(out_, code);
    return rc == 0;
  }

  _XML_HANDLE *doc_;
  XmlTextBuffer *out_;
};

}  // namespace

int XML_SerializeElement(_XML_HANDLE *doc, _XML_NODE *element, char *out, size_t *len) {
  if (!doc || !len) return 1;
  XmlTextBuffer *buf = &doc->output;
  *buf = XmlTextBuffer{};
  buf->ascii = doc->ascii;
  // A *len of 0 makes the call a measurement even when out is given.
  buf->data = reinterpret_cast<u8 *>(*len ? out : nullptr);
  buf->capacity = buf->data ? *len : 0;
  Serialiser writer(doc);
  writer.Text(doc->ascii ? "<?xml version=\"1.0\"?>\n"
                         : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  const bool ok = !element || writer.Element(element, 0);
  // The document must not keep a pointer into the caller's buffer.
  buf->data = nullptr;
  *len = buf->used + 1;
  if (!ok) {
    qor_lasterr_set_code(QOR_E_CORRUPTED);
    return 1;
  }
  // Text that fills the buffer exactly leaves no room for the terminator: *len is then capacity +
  // 1 and the result 2.
  if (!out || buf->overflow || *len > buf->capacity) {
    qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
    return 2;
  }
  out[buf->used] = 0;
  return 0;
}
