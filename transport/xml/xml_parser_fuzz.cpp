// Fuzzes the parser over arbitrary text, then decodes every value and checks
// that a document serialised without error parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace {

// Feeds each input to the parser twice, once per value of the flag given to XML_CreateDocument. A
// document that parses has its attributes read recursively, as text and as number, and is then
// serialised and parsed again; an abort reports output that the parser refused. A last pass drives
// the copying parse, whose result is ignored.
void read_values(_XML_HANDLE *doc, _XML_NODE *element) {
  for (_XML_NODE *child = element->first_child; child; child = child->next_sibling) {
    if (child->type == XML_NODE_ELEMENT) {
      read_values(doc, child);
      continue;
    }
    size_t len = 0;
    XML_GetAttribute(doc, element, child->name, nullptr, &len);
    u64 number;
    XML_GetAttributeUInt64(doc, element, child->name, &number);
  }
}

void check_round_trip(_XML_HANDLE *doc) {
  size_t len = 0;
  // The call without a buffer only asks for the size, and 2 is the result that goes on to the
  // check.
  if (XML_SerializeElement(doc, XML_GetRootElement(doc), nullptr, &len) != 2) return;
  std::vector<char> text(len);
  if (XML_SerializeElement(doc, XML_GetRootElement(doc), text.data(), &len) != 0) abort();
  _XML_HANDLE *again = XML_CreateDocument(0);
  // The terminating zero is counted in len but is not part of the text.
  if (XML_ParseBuffer(again, text.data(), len - 1) != 0) abort();
  XML_DestroyDocument(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  for (int ascii = 0; ascii < 2; ++ascii) {
    _XML_HANDLE *doc = XML_CreateDocument(ascii);
    if (XML_ParseBuffer(doc, text, size) == 0) {
      read_values(doc, XML_GetRootElement(doc));
      check_round_trip(doc);
    }
    XML_DestroyDocument(doc);
  }
  _XML_HANDLE *copied = XML_CreateDocument(0);
  XML_ParseBufferEx(copied, text, size, 1);
  XML_DestroyDocument(copied);
  return 0;
}
