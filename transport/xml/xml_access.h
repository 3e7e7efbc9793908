// Access layer of the XML store: elements by backslash paths with attribute
// conditions, attributes as text, numbers and encoded data, named values
// ("NODE" elements with "NAME", "TYPE" and "VALUE") and documents bound to
// files. Names and paths are wide text; char text is in the locale's
// multibyte encoding. Results: 0 or 1 (1 failure) unless stated.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"
#include "transport/xml/xml_document.h"

// --- paths ---

enum : int {
  XML_PATH_CREATE = 1,  // 1 and 2 always create a new element
  XML_PATH_CREATE_ALWAYS = 2,
  XML_PATH_FIND = 3,
  XML_PATH_FIND_OR_CREATE = 4,
};

// Components separated by '\' (not inside double quotes), each a name
// optionally followed by ";ATTR=value" conditions (value bare, quoted, or
// '#' and a number whose leading zeros do not count), resolved among the
// child elements from start (none: the root element) on.
_XML_NODE *XML_FindElementByPath(_XML_HANDLE *doc, _XML_NODE *start, const wchar_t *path, int mode);

// --- attributes ---

// *len: capacity in characters in, characters + 1 out; out none measures.
int XML_GetAttribute(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, wchar_t *out,
                     size_t *len);
// In the locale's encoding, cut to fit out (capacity *len bytes); *len:
// bytes + 1. out none: *len = bytes needed with the terminator.
int XML_GetAttributeString(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, char *out,
                           size_t *len);
// A missing attribute is created; refused by a read-only document.
int XML_SetAttribute(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                     const wchar_t *value);
int XML_SetAttributeString(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                           const char *value);
// Upper-case hexadecimal without leading zeros.
int XML_SetAttributeUInt64(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u64 value);
int XML_SetAttributeUInt32(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 value);
// Hexadecimal of either case, at most 16 digits; empty reads as 0.
int XML_GetAttributeUInt64(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u64 *out);
int XML_GetAttributeUInt32(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 *out);
// Base64 of the bytes.
int XML_SetAttributeBinary(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                           const void *data, size_t len);
// *len: capacity in, bytes decoded out; with out none (0) or too small (1)
// *len becomes the bytes needed.
int XML_GetAttributeBinary(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, void *out,
                           size_t *len);
// The "PASS" coding: the text as UTF-16LE, XOR-scrambled, in Base64.
int XML_SetAttributePass(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                         const char *text);
// At most 2 * *len bytes are decoded; *len becomes the UTF-16 length in
// characters. out none: *len = bytes needed with the terminator.
int XML_GetAttributePass(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, char *out,
                         size_t *len);

// --- named values ---

enum : int {
  XML_TYPE_EMPTY = 0,
  XML_TYPE_DWORD = 1,
  XML_TYPE_STRING = 2,
  XML_TYPE_BINARY = 3,
  XML_TYPE_SUBNODE = 4,
  XML_TYPE_PASS = 5,
  XML_TYPE_XML = 6,
  XML_TYPE_ULONGLONG = 7,
};

// The first "NODE" child whose "NAME" is name (ASCII case ignored).
_XML_NODE *XML_FindNamedValue(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name);
// 0 to 7 by "TYPE"; missing or unknown: 0.
int XML_GetNamedType(_XML_HANDLE *doc, _XML_NODE *node);
// Finds or creates the node and stores value by type (DWORD len >= 4,
// STRING and PASS char text, BINARY len bytes, ULONGLONG len >= 8); "TYPE"
// is written for types 1 to 7 even when the value is refused. True when all
// was stored.
bool XML_SetNamedValue(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
                       const void *value, size_t len);
bool XML_GetNamedDword(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, u32 *out);
// As the attribute getters, for a node of the matching type; otherwise
// *len = 0 and false.
bool XML_GetNamedString(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, char *out,
                        size_t *len);
bool XML_GetNamedBinary(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, void *out,
                        size_t *len);
bool XML_GetNamedPass(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, char *out,
                      size_t *len);
// The "ULONGLONG" value.
bool XML_GetNamedUInt64(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, u64 *out);
// The value of a node of that type: DWORD and ULONGLONG into out when *len
// holds them (*len becomes 4 or 8), STRING, BINARY and PASS as their
// getters; EMPTY, SUBNODE and XML: whether such a node exists (*len = 0).
bool XML_GetNamedValueOfType(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int type,
                             void *out, size_t *len);
// Stores wide text as a "STRING" value.
bool XML_SetNamedString(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                        const wchar_t *value);
// The named "SUBNODE" or "XML" node, created when missing and create is
// set; none when the name belongs to a node of another type.
_XML_NODE *XML_GetNamedSubnode(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                               int create);
_XML_NODE *XML_GetNamedXml(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name, int create);

// The next "NODE" child, from *iterator on (as XML_FindChildElement), whose
// "NAME" matches pattern: '*' stands for any run of characters, ASCII case
// is ignored.
_XML_NODE *XML_FindNamedValueByPattern(_XML_HANDLE *doc, _XML_NODE *parent,
                                       const wchar_t *pattern, u64 *iterator);
// Merges the named values below src_parent into dst_parent: a value replaces
// the one of its name, "SUBNODE" nodes are merged recursively and "XML"
// nodes take a copy of the source's subtree. Overlapping parents are
// refused. True when everything was merged.
bool XML_MergeNamedValues(_XML_HANDLE *dst, _XML_NODE *dst_parent, _XML_HANDLE *src,
                          _XML_NODE *src_parent);

// --- message documents ---

// A message: the root "QOR32_COMM" holding an "ITEM" element with the
// attributes "NAME" and "PLUGIN" and a "DATA" element, in which the payload
// goes. *data receives the "DATA" element.
_XML_HANDLE *XML_CreateMessage(const wchar_t *name, const wchar_t *plugin, _XML_NODE **data);
// Parses a message from text (copied); none unless it has that shape.
_XML_HANDLE *XML_OpenMessage(const char *text, size_t len, _XML_NODE **data);
// As XML_SerializeElement of the message's root.
int XML_SerializeMessage(_XML_HANDLE *doc, char *out, size_t *len);
void XML_FreeMessage(_XML_HANDLE *doc);

// --- document files ---

// write_mode non-zero: opened (created when missing) for reading and writing
// under an exclusive lock waited for up to lock_wait_ms, kept open until
// XML_CloseDocument (2: synced before it is closed). 0: read under a shared
// lock and closed; the document is read-only. The whole file becomes the
// source text (descrambled when scrambled is set), to be parsed with
// XML_ParseSource. *mtime: modification time in 100-ns ticks since 1601,
// or 0.
_XML_HANDLE *XML_OpenDocument(const char *path, int write_mode, int ascii_option, int lock_wait_ms,
                              int scrambled, u64 *mtime);
// Writes a document opened for writing back (unless it was serialised since)
// through a new file that replaces the old one, then destroys the document.
// false on success, true on failure.
bool XML_CloseDocument(_XML_HANDLE *doc);
// Reads the whole file into a new document in *out, parsed with copying.
// On failure a document already created stays in *out for the caller.
int XML_LoadDocumentFromFile(_XML_HANDLE **out, const char *path);
// Writes the serialised element, declaration included, as the file's new
// content; a file held locked by another fails at once.
int XML_SaveElementToFile(_XML_HANDLE *doc, _XML_NODE *element, const char *path);
