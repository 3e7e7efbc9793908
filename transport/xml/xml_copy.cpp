// Copying children and elements between documents (or within one). Source
// and target subtrees must not overlap.
#include <cwchar>

#include "transport/xml/xml_internal.h"

namespace {

// Within one document the escaped bytes are shared, since stored values are
// never changed in place; otherwise they are appended to dst's value buffer.
bool copy_attribute(_XML_HANDLE *dst, _XML_NODE *dst_node, _XML_HANDLE *src,
                    const _XML_NODE *attr) {
  if (!dst->values.data) return false;
  if (dst == src)
    return xml_attribute_bind(dst, dst_node, attr->name, attr->value_buffer, attr->value_start,
                              attr->value_end);
  const u8 *base = attr->value_buffer ? src->values.data : src->source;
  const u64 start = dst->values.used;
  dst->values.cursor = start;
  if (!xml_buffer_write(&dst->values, base + attr->value_start,
                        attr->value_end - attr->value_start))
    return false;
  return xml_attribute_bind(dst, dst_node, attr->name, 1, start, dst->values.used);
}

// A new element named as src_element at the end of dst_parent's children,
// with copies of src_element's children; nothing is left behind on failure.
bool copy_element(_XML_HANDLE *dst, _XML_NODE *dst_parent, _XML_HANDLE *src,
                  _XML_NODE *src_element) {
  _XML_NODE *target = XML_AddChildElement(dst, dst_parent, src_element->name);
  if (!target) return false;
  if (XML_CopyChildren(dst, target, src, src_element) != 0) {
    XML_DeleteElement(dst, target);
    return false;
  }
  return true;
}

}  // namespace

int XML_CopyChildren(_XML_HANDLE *dst, _XML_NODE *dst_node, _XML_HANDLE *src, _XML_NODE *src_node) {
  if (!dst || !dst_node || !src || !src_node) return 1;
  for (_XML_NODE *child = src_node->first_child; child; child = child->next_sibling) {
    const bool ok = child->type == XML_NODE_ATTRIBUTE ? copy_attribute(dst, dst_node, src, child)
                                                      : copy_element(dst, dst_node, src, child);
    if (!ok) {
      XML_FreeChildren(dst, dst_node);
      return 1;
    }
  }
  return 0;
}

_XML_NODE *XML_CopyElement(_XML_HANDLE *dst, _XML_NODE *dst_parent, const wchar_t *name,
                           _XML_HANDLE *src, _XML_NODE *src_element, int mode) {
  if (!dst || !dst_parent || !name || !src || !src_element) return nullptr;
  bool created = false;
  _XML_NODE *target = xml_resolve_component(dst, dst_parent, name, wcslen(name), mode, &created);
  if (!target) return nullptr;
  if (XML_CopyChildren(dst, target, src, src_element) != 0) {
    if (created) XML_DeleteElement(dst, target);
    return nullptr;
  }
  return target;
}

namespace {

_XML_NODE *copy_tree(_XML_HANDLE *doc, _XML_NODE *parent, const _XML_NODE *node, int depth) {
  if (depth > XML_MAX_DEPTH) return nullptr;
  _XML_NODE *copy = doc->pool.Alloc();
  if (!copy) return nullptr;
  *copy = *node;
  copy->first_child = copy->next_sibling = nullptr;
  copy->parent = parent;
  _XML_NODE **tail = &copy->first_child;
  for (const _XML_NODE *child = node->first_child; child; child = child->next_sibling) {
    _XML_NODE *c = copy_tree(doc, copy, child, depth + 1);
    if (!c) {
      xml_node_release(doc, copy);
      return nullptr;
    }
    *tail = c;
    tail = &c->next_sibling;
  }
  return copy;
}

}  // namespace

_XML_NODE *XML_CopyNodeTree(_XML_HANDLE *doc, _XML_NODE *parent, const _XML_NODE *element) {
  if (!doc || !parent || !element || !doc->values.data || parent == &doc->document ||
      parent->type != XML_NODE_ELEMENT || element->type != XML_NODE_ELEMENT)
    return nullptr;
  // Built whole before it is linked, so parent may lie inside element.
  _XML_NODE *copy = copy_tree(doc, parent, element, 0);
  if (!copy) return nullptr;
  _XML_NODE **link = &parent->first_child;
  while (*link) link = &(*link)->next_sibling;
  xml_node_link(parent, link, copy);
  return copy;
}

int XML_CopyChildElements(_XML_HANDLE *dst, _XML_NODE *dst_node, _XML_HANDLE *src,
                          _XML_NODE *src_node) {
  if (!dst || !dst_node || !src || !src_node) return 1;
  u64 iterator = 0;
  while (_XML_NODE *child = XML_NextChildElement(src_node, &iterator)) {
    if (!copy_element(dst, dst_node, src, child)) {
      XML_FreeChildren(dst, dst_node);
      return 1;
    }
  }
  return 0;
}
