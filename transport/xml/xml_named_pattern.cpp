// Finding named values by name patterns with '*'.
#include "transport/xml/xml_access.h"

namespace {

constexpr size_t kNameSize = 64;  // as XML_FindNamedValue: longer names never match

wchar_t fold(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// Greedy matching that backtracks only to the last '*', so that it takes at
// most pattern length times name length steps.
bool matches(const wchar_t *pattern, const wchar_t *name) {
  const wchar_t *star = nullptr, *resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern && fold(*pattern) == fold(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  return *pattern == 0;
}

}  // namespace

_XML_NODE *XML_FindNamedValueByPattern(_XML_HANDLE *doc, _XML_NODE *parent,
                                       const wchar_t *pattern, u64 *iterator) {
  if (!doc || !parent || !pattern) return nullptr;
  u64 own = 0;
  if (!iterator) iterator = &own;
  while (_XML_NODE *node = XML_FindChildElement(parent, L"NODE", iterator)) {
    wchar_t name[kNameSize];
    size_t len = kNameSize;
    if (XML_GetAttribute(doc, node, L"NAME", name, &len) == 0 && matches(pattern, name))
      return node;
  }
  return nullptr;
}
