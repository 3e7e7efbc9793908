// The XML store: documents whose elements carry data only in attributes,
// with wide-character names and values kept in their escaped text form.
// Nodes come from a per-document pool and need not be freed one by one.
// A document is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"

enum : u32 {
  XML_NODE_ELEMENT = 5,
  XML_NODE_ATTRIBUTE = 6,
};

constexpr size_t XML_NAME_SIZE = 50;  // 49 characters and the terminator

struct _XML_NODE {
  u32 type;                     // XML_NODE_ELEMENT or XML_NODE_ATTRIBUTE
  wchar_t name[XML_NAME_SIZE];  // longer names are cut
  u32 value_buffer;             // attributes: 0 source text, 1 value buffer
  u64 value_start;              // attributes: escaped value bytes [start, end)
  u64 value_end;
  _XML_NODE *first_child;  // attributes and child elements in one list
  _XML_NODE *next_sibling;
  _XML_NODE *parent;  // the document node for the root element
};
static_assert(sizeof(_XML_NODE) == 248, "a node fills one 248-byte pool block");

struct _XML_HANDLE;

// --- documents and the tree ---

// ascii_option non-zero: characters outside printable ASCII are written as
// hexadecimal references instead of UTF-8. None when memory runs out.
_XML_HANDLE *XML_CreateDocument(int ascii_option);
// Closes a bound file and frees everything; returns none. None is ignored.
_XML_HANDLE *XML_FreeDocument(_XML_HANDLE *doc);
// Returns every node to the pool, then XML_FreeDocument.
void XML_DestroyDocument(_XML_HANDLE *doc);

_XML_NODE *XML_GetRootElement(_XML_HANDLE *doc);
// None when the document has a root already or the pool is exhausted.
_XML_NODE *XML_CreateRootElement(_XML_HANDLE *doc, const wchar_t *name);
// Appends a new element to parent's child list. Documents opened for
// reading refuse new elements and values.
_XML_NODE *XML_AddChildElement(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name);

// Child iteration: *iterator starts at 0 (a none iterator is a private one)
// and becomes -1 once the last child was returned. When the last child is
// returned, or the list is empty, *link receives the pointer a new child
// would be stored in.
_XML_NODE *XML_NextChild(_XML_NODE *node, u64 *iterator, _XML_NODE ***link);
_XML_NODE *XML_NextChildElement(_XML_NODE *node, u64 *iterator);
// Names compare without regard to ASCII case.
_XML_NODE *XML_FindChildElement(_XML_NODE *parent, const wchar_t *name, u64 *iterator);
// With link given and no match, *link is where a new attribute goes.
_XML_NODE *XML_FindAttribute(_XML_NODE *element, const wchar_t *name, u64 *iterator,
                             _XML_NODE ***link);
// Child elements, or only those named name.
size_t XML_CountChildElements(_XML_NODE *element, const wchar_t *name);

// Returns every node below node to the pool; node's child list is emptied.
void XML_FreeChildren(_XML_HANDLE *doc, _XML_NODE *node);
void XML_ClearDocument(_XML_HANDLE *doc);
// Frees node with its subtree: 0, or 1 when node was not in its parent's
// list (its subtree is freed all the same).
int XML_DeleteElement(_XML_HANDLE *doc, _XML_NODE *node);

// Copies src_node's children below dst_node: 0, or 1 with dst_node's
// children all freed. An attribute that dst_node already has takes the
// copied value.
int XML_CopyChildren(_XML_HANDLE *dst, _XML_NODE *dst_node, _XML_HANDLE *src, _XML_NODE *src_node);
// Resolves name below dst_parent as one path component in mode (1, 2 create,
// 3 find, 4 find or create) and copies src_element's children into it. On
// failure the target is emptied (found) or deleted (created): none.
_XML_NODE *XML_CopyElement(_XML_HANDLE *dst, _XML_NODE *dst_parent, const wchar_t *name,
                           _XML_HANDLE *src, _XML_NODE *src_element, int mode);

// Copies element with its subtree below parent, an element of the same
// document, node records as they are: the copy shares the stored value
// bytes. None when out of memory (nothing is left behind), for a document
// opened for reading, or for a tree deeper than XML_MAX_DEPTH.
_XML_NODE *XML_CopyNodeTree(_XML_HANDLE *doc, _XML_NODE *parent, const _XML_NODE *element);
// As XML_CopyChildren, for the element children only.
int XML_CopyChildElements(_XML_HANDLE *dst, _XML_NODE *dst_node, _XML_HANDLE *src,
                          _XML_NODE *src_node);
// One pool block with every field cleared, linked nowhere; none when out of
// memory. XML_FreeNode returns one block, not its children, to the pool.
_XML_NODE *XML_AllocNode(_XML_HANDLE *doc);
void XML_FreeNode(_XML_HANDLE *doc, _XML_NODE *node);
// XML_ClearDocument, and forgets that the document was serialised, so that
// one opened for writing is written back on close.
void XML_ResetDocument(_XML_HANDLE *doc);

// --- text ---

// Parses text (len SIZE_MAX: up to its NUL) as the content of a document
// without a root: 0, else 1. The text is not copied and must stay unchanged
// while the document lives. Elements nest at most XML_MAX_DEPTH deep.
constexpr int XML_MAX_DEPTH = 256;
int XML_ParseBuffer(_XML_HANDLE *doc, const char *text, size_t len);
// copy 1: the document keeps no reference to text.
int XML_ParseBufferEx(_XML_HANDLE *doc, const char *text, size_t len, int copy);
// Parses the document's own source text (a document opened from a file).
int XML_ParseSource(_XML_HANDLE *doc);

// Writes the declaration and, when element is given, its subtree into out
// (capacity *len bytes; 0 is no buffer) and the terminator when all fitted.
// *len becomes the size needed including the terminator. 0 done; 2 when out
// is none or too small; 1 when a stored value cannot be decoded.
int XML_SerializeElement(_XML_HANDLE *doc, _XML_NODE *element, char *out, size_t *len);
// Reformats the XML text in text (terminated within *size bytes, its
// capacity) in place: parsed with copying and serialised back. *size becomes
// the bytes needed with the terminator. 0 done; 1 when it does not parse;
// 2 when the result does not fit, text then unchanged.
int XML_ReformatText(char *text, size_t *size);
// UTF-8 text of len bytes (SIZE_MAX: up to its NUL) in sequences of one to
// three bytes to characters. No dst or count 0: the characters plus one;
// else the characters written plus the terminator. 0 (dst emptied) for
// longer, overlong, cut or surrogate sequences and output that does not fit.
size_t XML_Utf8ToWide(const char *src, size_t len, wchar_t *dst, size_t count);
