// Reformatting XML text in place into the serialiser's layout.
#include <cstring>

#include "platform/lasterr.h"
#include "transport/xml/xml_document.h"

int XML_ReformatText(char *text, size_t *size) {
  if (!text || !size || *size == 0) return 1;
  const size_t capacity = *size;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return 1;
  // Copied, since the serialisation overwrites the text.
  int rc = XML_ParseBufferEx(doc, text, strnlen(text, capacity), 1);
  if (rc == 0) {
    _XML_NODE *root = XML_GetRootElement(doc);
    size_t need = 0;
    rc = XML_SerializeElement(doc, root, nullptr, &need);
    if (rc == 2 && need <= capacity) rc = XML_SerializeElement(doc, root, text, &need);
    *size = need;
  }
  XML_DestroyDocument(doc);
  return rc;
}
