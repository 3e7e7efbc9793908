// Documents of the XML store and the operations on their tree.
#include <string.h>

#include <cstdlib>
#include <new>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/str.h"
#include "transport/xml/xml_internal.h"

namespace {

// Creates, searches, edits and frees the node trees of documents. Attributes and child elements
// share one sibling list, and XML_NextChild is the walk on which the element and attribute
// searches are built; the link it hands out lets a caller append without walking again. Deleting,
// clearing and releasing all go through XML_FreeChildren, which gives nodes back to the document's
// pool. An iterator is 0 before the first child, then the address of the child last returned, and
// this all-ones value at the end.
constexpr u64 kIteratorEnd = ~u64{0};

// A null name matches any node, which lets the searches double as plain iteration.
bool name_matches(const _XML_NODE *node, const wchar_t *name) {
  return !name || WcsICmp(node->name, name) == 0;
}

}  // namespace

// Sets every field, so nothing depends on what the pool block held before. The node belongs to no
// list until xml_node_link is called.
_XML_NODE *xml_node_new(_XML_HANDLE *doc, u32 type, const wchar_t *name, size_t name_len) {
  _XML_NODE *node = doc->pool.Alloc();
  if (!node) return nullptr;
  node->type = type;
  WcsCopyN(node->name, XML_NAME_SIZE, name, name_len);
  node->value_buffer = 0;
  node->value_start = node->value_end = 0;
  node->first_child = node->next_sibling = nullptr;
  node->parent = nullptr;
  return node;
}

// The link must be the null pointer that ends parent's list: next_sibling is cleared here, so
// linking in the middle would lose the nodes that follow.
void xml_node_link(_XML_NODE *parent, _XML_NODE **link, _XML_NODE *node) {
  node->parent = parent;
  node->next_sibling = nullptr;
  *link = node;
}

// Leaves the parent's list alone, so it suits only nodes that are not linked; XML_DeleteElement
// handles linked ones.
void xml_node_release(_XML_HANDLE *doc, _XML_NODE *node) {
  XML_FreeChildren(doc, node);
  doc->pool.Free(node);
}

_XML_HANDLE *XML_CreateDocument(int ascii_option) {
  auto *doc = new (std::nothrow) _XML_HANDLE;
  if (!doc) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  doc->ascii = ascii_option ? 1 : 0;
  doc->output.ascii = doc->ascii;
  // The document node counts as an element so that XML_AddChildElement accepts it as the root's
  // parent.
  doc->document.type = XML_NODE_ELEMENT;
  if (!xml_buffer_init(&doc->values, doc->ascii)) {
    delete doc;
    return nullptr;
  }
  return doc;
}

_XML_HANDLE *XML_FreeDocument(_XML_HANDLE *doc) {
  if (!doc) return nullptr;
  if (doc->file) {
    if (doc->write_mode == 2) qor_file_flush(doc->file);
    qor_file_close(doc->file);
  }
  free(doc->path);
  // Text parsed without copying stays the caller's, so only an owned source is wiped and freed.
  if (doc->source_owned) {
    explicit_bzero(doc->source, doc->source_length);  // may hold secrets
    free(doc->source);
  }
  xml_buffer_free(&doc->values);
  delete doc;
  return nullptr;
}

void XML_DestroyDocument(_XML_HANDLE *doc) {
  if (!doc) return;
  XML_ClearDocument(doc);
  XML_FreeDocument(doc);
}

_XML_NODE *XML_GetRootElement(_XML_HANDLE *doc) {
  return doc ? doc->document.first_child : nullptr;
}

_XML_NODE *XML_CreateRootElement(_XML_HANDLE *doc, const wchar_t *name) {
  if (!doc || !name || doc->document.first_child) return nullptr;
  return XML_AddChildElement(doc, &doc->document, name);
}

_XML_NODE *XML_AddChildElement(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name) {
  if (!doc || !parent || !name || parent->type != XML_NODE_ELEMENT) return nullptr;
  if (!doc->values.data) {  // opened for reading
    qor_lasterr_set_code(QOR_E_ACCESS_DENIED);
    return nullptr;
  }
  // Ends at first_child itself when the parent is empty, so the first child needs no special case.
  _XML_NODE **link = &parent->first_child;
  while (*link) link = &(*link)->next_sibling;
  _XML_NODE *node = xml_node_new(doc, XML_NODE_ELEMENT, name, wcslen(name));
  if (node) xml_node_link(parent, link, node);
  return node;
}

// With children A and B, the iterator goes from 0 to A's address and then, as B is returned, to
// the end mark. The next step reads A's next_sibling, so A must not be freed in between. Calls
// after the end return null and leave link untouched.
_XML_NODE *XML_NextChild(_XML_NODE *node, u64 *iterator, _XML_NODE ***link) {
  u64 own = 0;
  if (!iterator) iterator = &own;
  if (!node || *iterator == kIteratorEnd) return nullptr;
  _XML_NODE *child =
      *iterator ? reinterpret_cast<_XML_NODE *>(*iterator)->next_sibling : node->first_child;
  if (!child) {
    // Only an empty list gets here: the last child already ended the walk.
    *iterator = kIteratorEnd;
    if (link) *link = &node->first_child;
    return nullptr;
  }
  if (child->next_sibling) {
    *iterator = reinterpret_cast<u64>(child);
  } else {
    *iterator = kIteratorEnd;
    if (link) *link = &child->next_sibling;
  }
  return child;
}

_XML_NODE *XML_NextChildElement(_XML_NODE *node, u64 *iterator) {
  u64 own = 0;
  if (!iterator) iterator = &own;
  while (_XML_NODE *child = XML_NextChild(node, iterator, nullptr))
    if (child->type == XML_NODE_ELEMENT) return child;
  return nullptr;
}

_XML_NODE *XML_FindChildElement(_XML_NODE *parent, const wchar_t *name, u64 *iterator) {
  u64 own = 0;
  if (!iterator) iterator = &own;
  while (_XML_NODE *child = XML_NextChildElement(parent, iterator))
    if (name_matches(child, name)) return child;
  return nullptr;
}

// Unlike the other searches, a null name matches nothing. The link is also set when the match is
// the last child, so a caller must test the returned node before using it to append.
_XML_NODE *XML_FindAttribute(_XML_NODE *element, const wchar_t *name, u64 *iterator,
                             _XML_NODE ***link) {
  u64 own = 0;
  if (!iterator) iterator = &own;
  if (!name) return nullptr;
  while (_XML_NODE *child = XML_NextChild(element, iterator, link))
    if (child->type == XML_NODE_ATTRIBUTE && name_matches(child, name)) return child;
  return nullptr;
}

size_t XML_CountChildElements(_XML_NODE *element, const wchar_t *name) {
  size_t n = 0;
  if (!element) return 0;
  for (_XML_NODE *child = element->first_child; child; child = child->next_sibling)
    if (child->type == XML_NODE_ELEMENT && name_matches(child, name)) ++n;
  return n;
}

// Iterative, so that a deep tree cannot exhaust the stack: a node's
// children are spliced into the work list before the node is freed.
void XML_FreeChildren(_XML_HANDLE *doc, _XML_NODE *node) {
  if (!doc || !node) return;
  _XML_NODE *work = node->first_child;
  // Emptied first, so the node never points at freed children.
  node->first_child = nullptr;
  while (work) {
    _XML_NODE *current = work;
    work = current->next_sibling;
    if (_XML_NODE *children = current->first_child) {
      _XML_NODE *tail = children;
      while (tail->next_sibling) tail = tail->next_sibling;
      // If the list is a, b and a has children c and d, it becomes c, d, b once a is taken. Each
      // child list is scanned for its tail once, so the total work grows only with the number of
      // nodes.
      tail->next_sibling = work;
      work = children;
    }
    doc->pool.Free(current);
  }
}

void XML_ClearDocument(_XML_HANDLE *doc) {
  if (doc) XML_FreeChildren(doc, &doc->document);
}

int XML_DeleteElement(_XML_HANDLE *doc, _XML_NODE *node) {
  if (!doc || !node) return 1;
  // This comes before the parent check, so a node without a parent loses its subtree but is not
  // freed itself.
  XML_FreeChildren(doc, node);
  if (!node->parent) return 1;
  // Walking the links rather than the nodes lets the first child be unlinked like any other.
  for (_XML_NODE **link = &node->parent->first_child; *link; link = &(*link)->next_sibling) {
    if (*link == node) {
      *link = node->next_sibling;
      doc->pool.Free(node);
      return 0;
    }
  }
  return 1;
}

_XML_NODE *XML_AllocNode(_XML_HANDLE *doc) {
  _XML_NODE *node = doc ? doc->pool.Alloc() : nullptr;
  if (node) *node = _XML_NODE{};
  return node;
}

void XML_FreeNode(_XML_HANDLE *doc, _XML_NODE *node) {
  if (doc && node) doc->pool.Free(node);
}

void XML_ResetDocument(_XML_HANDLE *doc) {
  if (!doc) return;
  XML_ClearDocument(doc);
  // Only the output positions are reset; the value buffer keeps its contents.
  doc->output.used = doc->output.cursor = 0;
}
