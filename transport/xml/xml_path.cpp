// Backslash paths: components "NAME" or "NAME;ATTR=value;..." resolved one
// by one among child elements, found, created, or found and else created.
#include "platform/str.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// Resolves a path component by component, each result becoming the parent for the next.
// XML_FindElementByPath cuts the path and hands each piece to xml_resolve_component, which
// searches the children, adds a new one, or does the second when the first fails, as mode says.
// Matching, checking and storing all read condition lists through next_condition, so they agree on
// what a list means. Elements created for earlier components stay when a later one fails.
constexpr size_t kMaxComponent = 511;

// The value has room for a whole component of the longest length XML_FindElementByPath allows.
struct Condition {
  wchar_t attribute[XML_NAME_SIZE];
  wchar_t value[kMaxComponent + 1];
  bool number;  // '#': leading zeros do not count
};

const wchar_t *find_char(const wchar_t *at, const wchar_t *end, wchar_t c) {
  while (at < end && *at != c) ++at;
  return at;
}

// Leading zeros removed, one digit kept.
const wchar_t *skip_zeros(const wchar_t *at, const wchar_t *end) {
  while (end - at > 1 && *at == L'0') ++at;
  return at;
}

// Reads the condition at *at (up to end) and moves past its ';'. False for
// a condition without '=' or an empty attribute name, and when the list
// ends in ';'.
bool next_condition(const wchar_t **at, const wchar_t *end, Condition *out) {
  const wchar_t *p = *at;
  const wchar_t *eq = p;
  while (eq < end && *eq != L'=' && *eq != L';') ++eq;
  if (eq == end || *eq != L'=' || eq == p) return false;
  WcsCopyN(out->attribute, XML_NAME_SIZE, p, static_cast<size_t>(eq - p));
  const wchar_t *value = eq + 1;
  const wchar_t *value_end = find_char(value, end, L';');
  const wchar_t *next = value_end;
  out->number = false;
  if (value < end && *value == L'"') {
    const wchar_t *close = find_char(value + 1, end, L'"');
    // Quotes count only if the closing one ends the condition: N="a;b" gives a;b, while N="a"x
    // keeps its quotes and ends at the next ';' or at the end.
    if (close < end && (close + 1 == end || close[1] == L';')) {
      value_end = close;
      next = close + 1;
      ++value;
    }
  } else if (value < end && *value == L'#') {
    out->number = true;
    // "#0010" becomes 10 and "#000" becomes 0.
    value = skip_zeros(value + 1, value_end);
  }
  WcsCopyN(out->value, kMaxComponent + 1, value, static_cast<size_t>(value_end - value));
  if (next < end) {
    ++next;  // the ';'
    if (next == end) return false;
  }
  *at = next;
  return true;
}

// Every condition holds for element; an invalid list matches nothing.
bool conditions_hold(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *at, const wchar_t *end) {
  Condition cond;
  wchar_t stored[kMaxComponent + 2];
  // An empty list holds at once, so a bare name takes the first child of that name.
  while (at < end) {
    if (!next_condition(&at, end, &cond)) return false;
    _XML_NODE *attr = XML_FindAttribute(element, cond.attribute, nullptr, nullptr);
    size_t count;
    if (!attr || !xml_value_decode(doc, attr, stored, sizeof stored / sizeof *stored, &count))
      return false;
    // Zeros go on both sides, so ID=#5 matches a stored 0005, which a bare ID=5 does not.
    const wchar_t *compare = cond.number ? skip_zeros(stored, stored + count) : stored;
    if (WcsICmp(compare, cond.value) != 0) return false;
  }
  return true;
}

// Runs before an element is created, so that a list such as "X=1;Y", whose second condition has no
// '=', leaves nothing behind.
bool conditions_valid(const wchar_t *at, const wchar_t *end) {
  Condition cond;
  while (at < end)
    if (!next_condition(&at, end, &cond)) return false;
  return true;
}

// Values are stored as next_condition returns them, without quotes, '#' or leading zeros.
// Attributes set before a failure remain.
bool conditions_store(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *at, const wchar_t *end) {
  Condition cond;
  while (at < end)
    if (!next_condition(&at, end, &cond) ||
        XML_SetAttribute(doc, element, cond.attribute, cond.value) != 0)
      return false;
  return true;
}

// The first '\' outside a closed pair of double quotes, or end.
const wchar_t *find_separator(const wchar_t *at, const wchar_t *end) {
  for (; at < end; ++at) {
    if (*at == L'\\') return at;
    if (*at == L'"') {
      // A quote that is never closed is an ordinary character, and a '\' after it still separates.
      const wchar_t *close = find_char(at + 1, end, L'"');
      if (close < end) at = close;
    }
  }
  return end;
}

}  // namespace

_XML_NODE *xml_resolve_component(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *component,
                                 size_t len, int mode, bool *created) {
  *created = false;
  const wchar_t *end = component + len;
  const wchar_t *semicolon = find_char(component, end, L';');
  // A component such as ";ID=5" has no name and is refused.
  if (semicolon == component) return nullptr;
  wchar_t name[XML_NAME_SIZE];
  WcsCopyN(name, XML_NAME_SIZE, component, static_cast<size_t>(semicolon - component));
  const bool has_conditions = semicolon < end;
  const wchar_t *conditions = has_conditions ? semicolon + 1 : end;
  if (has_conditions && conditions == end) return nullptr;  // "NAME;"

  if (mode == XML_PATH_FIND || mode == XML_PATH_FIND_OR_CREATE) {
    // The iterator carries the search on to the next child of that name when one fails its
    // conditions.
    u64 iterator = 0;
    while (_XML_NODE *child = XML_FindChildElement(parent, name, &iterator))
      if (conditions_hold(doc, child, conditions, end)) return child;
    if (mode == XML_PATH_FIND) return nullptr;
  } else if (mode != XML_PATH_CREATE && mode != XML_PATH_CREATE_ALWAYS) {
    return nullptr;
  }
  // A search passes over a malformed list as a mere mismatch, so it has to be caught here before
  // creating.
  if (!conditions_valid(conditions, end)) return nullptr;
  _XML_NODE *element = XML_AddChildElement(doc, parent, name);
  if (!element) return nullptr;
  *created = true;
  // A condition that cannot be stored fails the lookup; the element stays.
  return conditions_store(doc, element, conditions, end) ? element : nullptr;
}

_XML_NODE *XML_FindElementByPath(_XML_HANDLE *doc, _XML_NODE *start, const wchar_t *path,
                                 int mode) {
  if (!doc || !path) return nullptr;
  _XML_NODE *current = start ? start : XML_GetRootElement(doc);
  const wchar_t *at = path;
  const wchar_t *end = path + wcslen(path);
  // Ends the walk when the document has no root or a component before the last one failed.
  while (current) {
    const wchar_t *separator = find_separator(at, end);
    const size_t len = static_cast<size_t>(separator - at);
    // An empty path and a leading, doubled or trailing '\' all give an empty component and fail.
    if (len == 0 || len > kMaxComponent) return nullptr;
    bool created;
    current = xml_resolve_component(doc, current, at, len, mode, &created);
    if (separator == end) return current;
    at = separator + 1;
  }
  return nullptr;
}
