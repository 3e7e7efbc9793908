// Named values: settings stored as "NODE" elements with the attributes
// "NAME", "VALUE" and "TYPE".
#include <cstring>

#include "platform/str.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// The position in this table is the type's number, used both to write TYPE and to recognise it, so
// the order must follow the XML_TYPE_ constants.
constexpr const wchar_t *kTypeNames[] = {L"EMPTY",   L"DWORD", L"STRING", L"BINARY",
                                         L"SUBNODE", L"PASS",  L"XML",    L"ULONGLONG"};
constexpr int kTypeCount = sizeof kTypeNames / sizeof *kTypeNames;
constexpr size_t kNameSize = 64;  // longer names never match
// Room for 31 characters and a terminator; a longer TYPE cannot be read and counts as EMPTY.
constexpr size_t kTypeSize = 32;

// Writes only VALUE and leaves TYPE to the caller. A null value or too few bytes is refused before
// anything is written.
bool store_value(_XML_HANDLE *doc, _XML_NODE *node, int type, const void *value, size_t len) {
  if (!value) return false;
  switch (type) {
    case XML_TYPE_DWORD: {
      u32 v;
      // Extra bytes are allowed and ignored, but 2 bytes for a DWORD are refused.
      if (len < sizeof v) return false;
      // Copied because value may point to unaligned memory.
      memcpy(&v, value, sizeof v);
      return XML_SetAttributeUInt32(doc, node, L"VALUE", v) == 0;
    }
    case XML_TYPE_ULONGLONG: {
      u64 v;
      if (len < sizeof v) return false;
      memcpy(&v, value, sizeof v);
      return XML_SetAttributeUInt64(doc, node, L"VALUE", v) == 0;
    }
    case XML_TYPE_STRING:
      // Text runs to its terminator and len is not used, so callers may pass 0.
      return XML_SetAttributeString(doc, node, L"VALUE", static_cast<const char *>(value)) == 0;
    case XML_TYPE_BINARY:
      return XML_SetAttributeBinary(doc, node, L"VALUE", value, len) == 0;
    case XML_TYPE_PASS:
      return XML_SetAttributePass(doc, node, L"VALUE", static_cast<const char *>(value)) == 0;
    default:
      return false;  // SUBNODE and XML hold no value
  }
}

// The "VALUE" of a node of that type through the attribute getter; *len = 0
// when there is none.
template <class Out>
bool get_named(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
               int (*getter)(_XML_HANDLE *, _XML_NODE *, const wchar_t *, Out *, size_t *),
               Out *out, size_t *len) {
  if (!len) return false;
  _XML_NODE *node = xml_find_named_typed(doc, parent, name, type);
  // The getter takes *len as the capacity and updates it. With a null out it reports the size
  // needed, 6 for "hello", and that counts as success.
  if (node && getter(doc, node, L"VALUE", out, len) == 0) return true;
  *len = 0;
  return false;
}

}  // namespace

// The type is tested only on the first node with that name; a later namesake of the right type is
// not looked for.
_XML_NODE *xml_find_named_typed(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                                int type) {
  _XML_NODE *node = XML_FindNamedValue(doc, parent, name);
  return node && XML_GetNamedType(doc, node) == type ? node : nullptr;
}

_XML_NODE *XML_FindNamedValue(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name) {
  if (!doc || !parent || !name) return nullptr;
  u64 iterator = 0;
  while (_XML_NODE *node = XML_FindChildElement(parent, L"NODE", &iterator)) {
    wchar_t stored[kNameSize];
    // Reset for each node, because the getter uses len for both the capacity and the resulting
    // length.
    size_t len = kNameSize;
    if (XML_GetAttribute(doc, node, L"NAME", stored, &len) == 0 && WcsICmp(stored, name) == 0)
      return node;
  }
  return nullptr;
}

int XML_GetNamedType(_XML_HANDLE *doc, _XML_NODE *node) {
  wchar_t stored[kTypeSize];
  size_t len = kTypeSize;
  if (!doc || !node || XML_GetAttribute(doc, node, L"TYPE", stored, &len) != 0)
    return XML_TYPE_EMPTY;
  // Starts after EMPTY, which is the answer for a missing, overlong or unknown TYPE anyway.
  for (int type = XML_TYPE_DWORD; type < kTypeCount; ++type)
    if (WcsICmp(stored, kTypeNames[type]) == 0) return type;
  return XML_TYPE_EMPTY;
}

// Reuses the first node with a matching name or else adds one. False does not mean the document is
// unchanged: once the node exists, a refused value still leaves it there with its TYPE.
bool XML_SetNamedValue(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
                       const void *value, size_t len) {
  if (!doc || !parent || !name || type < 0 || type >= kTypeCount) return false;
  _XML_NODE *node = XML_FindNamedValue(doc, parent, name);
  if (!node) {
    node = XML_AddChildElement(doc, parent, L"NODE");
    if (!node) return false;
    // A node without a NAME could never be found again, so it is taken out.
    if (XML_SetAttribute(doc, node, L"NAME", name) != 0) {
      XML_DeleteElement(doc, node);
      return false;
    }
  }
  // Leaves an existing VALUE and TYPE as they are, which lets XML_SetNamedString and the merge use
  // this call as find-or-create.
  if (type == XML_TYPE_EMPTY) return true;
  // VALUE is set before TYPE, which gives new nodes the attribute order NAME, VALUE, TYPE. SUBNODE
  // and XML always yield false here, yet their TYPE is written.
  const bool stored = store_value(doc, node, type, value, len);
  const bool typed = XML_SetAttribute(doc, node, L"TYPE", kTypeNames[type]) == 0;
  return stored && typed;
}

bool XML_GetNamedDword(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, u32 *out) {
  _XML_NODE *node = xml_find_named_typed(doc, parent, name, XML_TYPE_DWORD);
  // The text is hexadecimal, so "1F" gives 31.
  return node && XML_GetAttributeUInt32(doc, node, L"VALUE", out) == 0;
}

bool XML_GetNamedString(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, char *out,
                        size_t *len) {
  return get_named(doc, parent, name, XML_TYPE_STRING, XML_GetAttributeString, out, len);
}

bool XML_GetNamedBinary(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, void *out,
                        size_t *len) {
  return get_named(doc, parent, name, XML_TYPE_BINARY, XML_GetAttributeBinary, out, len);
}

bool XML_GetNamedPass(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, char *out,
                      size_t *len) {
  return get_named(doc, parent, name, XML_TYPE_PASS, XML_GetAttributePass, out, len);
}
