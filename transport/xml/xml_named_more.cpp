// Further named-value accessors: 64-bit and by type index, wide text, and
// the container nodes "SUBNODE" and "XML".
#include <cstring>

#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// Fits a typed getter to the untyped out and len interface. The number goes through a local
// variable, so out needs no alignment and stays untouched on failure.
template <class T>
bool get_number(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, void *out, size_t *len,
                bool (*getter)(_XML_HANDLE *, _XML_NODE *, const wchar_t *, T *)) {
  T value;
  // A null out is refused here and is no size query. A capacity of 3 for a u32 fails before the
  // lookup and leaves *len at 3.
  if (!out || *len < sizeof value || !getter(doc, parent, name, &value)) return false;
  memcpy(out, &value, sizeof value);
  *len = sizeof value;
  return true;
}

// A name already held by a node of another type gives null even when create is set, so the
// existing value is neither replaced nor doubled.
_XML_NODE *container(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
                     const wchar_t *type_name, int create) {
  if (!doc || !parent || !name) return nullptr;
  if (_XML_NODE *node = XML_FindNamedValue(doc, parent, name))
    return XML_GetNamedType(doc, node) == type ? node : nullptr;
  if (!create) return nullptr;
  _XML_NODE *node = XML_AddChildElement(doc, parent, L"NODE");
  if (!node) return nullptr;
  // A node lacking its name or type could not be found again as this container, so it is deleted.
  if (XML_SetAttribute(doc, node, L"NAME", name) != 0 ||
      XML_SetAttribute(doc, node, L"TYPE", type_name) != 0) {
    XML_DeleteElement(doc, node);
    return nullptr;
  }
  return node;
}

}  // namespace

bool XML_GetNamedUInt64(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, u64 *out) {
  _XML_NODE *node = xml_find_named_typed(doc, parent, name, XML_TYPE_ULONGLONG);
  return node && XML_GetAttributeUInt64(doc, node, L"VALUE", out) == 0;
}

// On entry *len is the capacity of out, on success the size of the value. A failed text or binary
// read sets it to 0, whereas a failed number or an unknown type leaves it unchanged.
bool XML_GetNamedValueOfType(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
                             void *out, size_t *len) {
  if (!len) return false;
  switch (type) {
    case XML_TYPE_DWORD:
      return get_number<u32>(doc, parent, name, out, len, XML_GetNamedDword);
    case XML_TYPE_ULONGLONG:
      return get_number<u64>(doc, parent, name, out, len, XML_GetNamedUInt64);
    case XML_TYPE_STRING:
      return XML_GetNamedString(doc, parent, name, static_cast<char *>(out), len);
    case XML_TYPE_BINARY:
      return XML_GetNamedBinary(doc, parent, name, out, len);
    case XML_TYPE_PASS:
      return XML_GetNamedPass(doc, parent, name, static_cast<char *>(out), len);
    case XML_TYPE_EMPTY:
    case XML_TYPE_SUBNODE:
    case XML_TYPE_XML:
      *len = 0;
      // These types carry no VALUE to return, so the result only tells whether such a node exists.
      // A node with a missing or unknown TYPE counts as EMPTY.
      return xml_find_named_typed(doc, parent, name, type) != nullptr;
    default:
      return false;
  }
}

bool XML_SetNamedString(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                        const wchar_t *value) {
  // The EMPTY store serves as find-or-create; a null value is refused first, so it adds no node.
  if (!value || !XML_SetNamedValue(doc, parent, name, XML_TYPE_EMPTY, nullptr, 0)) return false;
  _XML_NODE *node = XML_FindNamedValue(doc, parent, name);
  // Both attributes are attempted whatever happens to the first, as in XML_SetNamedValue.
  const bool stored = XML_SetAttribute(doc, node, L"VALUE", value) == 0;
  const bool typed = XML_SetAttribute(doc, node, L"TYPE", L"STRING") == 0;
  return stored && typed;
}

_XML_NODE *XML_GetNamedSubnode(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                               int create) {
  return container(doc, parent, name, XML_TYPE_SUBNODE, L"SUBNODE", create);
}

_XML_NODE *XML_GetNamedXml(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int create) {
  return container(doc, parent, name, XML_TYPE_XML, L"XML", create);
}
