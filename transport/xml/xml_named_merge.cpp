// Merging the named values of one parent into another.
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

constexpr size_t kNameSize = 64;  // as XML_FindNamedValue: longer names never match

// A node counts as within itself, so equal parents are caught too.
bool within(const _XML_NODE *node, const _XML_NODE *ancestor) {
  for (; node; node = node->parent)
    if (node == ancestor) return true;
  return false;
}

// The node named name below parent, found or created empty.
_XML_NODE *named_node(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name) {
  // Asking for EMPTY finds or creates the node without changing its VALUE or TYPE, which the
  // callers then deal with.
  if (!XML_SetNamedValue(doc, parent, name, XML_TYPE_EMPTY, nullptr, 0)) return nullptr;
  return XML_FindNamedValue(doc, parent, name);
}

// node becomes an exact copy of from: its value, or its "XML" subtree.
bool replace_node(_XML_HANDLE *dst, _XML_NODE *node, _XML_HANDLE *src, _XML_NODE *from) {
  XML_FreeChildren(dst, node);
  if (XML_CopyChildren(dst, node, src, from) == 0) return true;
  // A partly copied node is removed, so after a failure the name is absent from the target; the
  // old value does not come back.
  XML_DeleteElement(dst, node);
  return false;
}

bool merge(_XML_HANDLE *dst, _XML_NODE *dst_parent, _XML_HANDLE *src, _XML_NODE *src_parent,
           int depth);

bool merge_subnode(_XML_HANDLE *dst, _XML_NODE *node, const wchar_t *name, _XML_HANDLE *src,
                   _XML_NODE *from, int depth) {
  // A target of another type is emptied and labelled afresh, while an existing SUBNODE keeps its
  // entries and is merged one by one.
  if (XML_GetNamedType(dst, node) != XML_TYPE_SUBNODE) {
    XML_FreeChildren(dst, node);
    if (XML_SetAttribute(dst, node, L"NAME", name) != 0 ||
        XML_SetAttribute(dst, node, L"TYPE", L"SUBNODE") != 0) {
      XML_DeleteElement(dst, node);
      return false;
    }
  }
  return merge(dst, node, src, from, depth + 1);
}

// Carries on after a failed node, so false can mean a partial merge. When the source repeats a
// plain name, the later node replaces the earlier.
bool merge(_XML_HANDLE *dst, _XML_NODE *dst_parent, _XML_HANDLE *src, _XML_NODE *src_parent,
           int depth) {
  // Bounds the recursion through merge_subnode; the outermost call has depth 0.
  if (depth > XML_MAX_DEPTH) return false;
  bool ok = true;
  u64 iterator = 0;
  while (_XML_NODE *from = XML_FindChildElement(src_parent, L"NODE", &iterator)) {
    wchar_t name[kNameSize];
    size_t len = kNameSize;
    _XML_NODE *node = XML_GetAttribute(src, from, L"NAME", name, &len) == 0
                          ? named_node(dst, dst_parent, name)
                          : nullptr;
    if (!node) {
      ok = false;
    } else if (XML_GetNamedType(src, from) == XML_TYPE_SUBNODE) {
      // The call stands left of && so that it still runs when ok is already false.
      ok = merge_subnode(dst, node, name, src, from, depth) && ok;
    } else {
      ok = replace_node(dst, node, src, from) && ok;
    }
  }
  return ok;
}

}  // namespace

bool XML_MergeNamedValues(_XML_HANDLE *dst, _XML_NODE *dst_parent, _XML_HANDLE *src,
                          _XML_NODE *src_parent) {
  if (!dst || !dst_parent || !src || !src_parent) return false;
  // Only parents in the same document can overlap, so different documents skip the walk.
  if (dst == src && (within(dst_parent, src_parent) || within(src_parent, dst_parent)))
    return false;
  return merge(dst, dst_parent, src, src_parent, 0);
}
