// Message documents: a small fixed frame around a payload element.
#include "platform/lasterr.h"
#include "platform/str.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace {

// The "DATA" element of a document of the message's shape, or none.
_XML_NODE *message_data(_XML_HANDLE *doc) {
  // A null root and a root with another name both give null, so callers need only one check. The
  // root name is compared without regard to case.
  _XML_NODE *root = XML_GetRootElement(doc);
  if (!root || WcsICmp(root->name, L"QOR32_COMM") != 0) return nullptr;
  // Only children of the ITEM are searched, so a DATA placed directly under the root is not
  // accepted.
  _XML_NODE *item = XML_FindChildElement(root, L"ITEM", nullptr);
  return item ? XML_FindChildElement(item, L"DATA", nullptr) : nullptr;
}

}  // namespace

// The caller owns the returned document and releases it with XML_FreeMessage. The node put in
// *data belongs to that document and ends with it.
_XML_HANDLE *XML_CreateMessage(const wchar_t *name, const wchar_t *plugin, _XML_NODE **data) {
  if (!name || !plugin) return nullptr;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  _XML_NODE *item = XML_AddChildElement(doc, XML_CreateRootElement(doc, L"QOR32_COMM"), L"ITEM");
  // DATA is added only after both attributes are stored, so the single null test below covers a
  // failed item, attribute or payload and frees the partial document.
  _XML_NODE *payload = item && XML_SetAttribute(doc, item, L"NAME", name) == 0 &&
                               XML_SetAttribute(doc, item, L"PLUGIN", plugin) == 0
                           ? XML_AddChildElement(doc, item, L"DATA")
                           : nullptr;
  if (!payload) {
    XML_DestroyDocument(doc);
    return nullptr;
  }
  if (data) *data = payload;
  return doc;
}

_XML_HANDLE *XML_OpenMessage(const char *text, size_t len, _XML_NODE **data) {
  if (!text) return nullptr;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return nullptr;
  // Unparsable text and well-formed text of another shape both end as a null payload, and so
  // report the same error code.
  _XML_NODE *payload = XML_ParseBufferEx(doc, text, len, 1) == 0 ? message_data(doc) : nullptr;
  if (!payload) {
    qor_lasterr_set_code(QOR_E_CORRUPTED);
    XML_DestroyDocument(doc);
    return nullptr;
  }
  if (data) *data = payload;
  return doc;
}

// With a null out the result is 2 and *len receives the size needed, terminator included.
int XML_SerializeMessage(_XML_HANDLE *doc, char *out, size_t *len) {
  return XML_SerializeElement(doc, XML_GetRootElement(doc), out, len);
}

void XML_FreeMessage(_XML_HANDLE *doc) { XML_DestroyDocument(doc); }
