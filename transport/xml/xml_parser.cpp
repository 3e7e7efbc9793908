// The parser of the store's XML dialect: elements with attributes and no
// character content, an optional declaration. Values are not decoded here;
// attributes record where their escaped bytes lie in the source text.
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"
#include "transport/xml/xml_internal.h"

namespace {

bool is_name_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr size_t kMaxName = XML_NAME_SIZE - 1;
constexpr size_t kMaxDeclarationValue = 49;

struct Name {
  wchar_t text[XML_NAME_SIZE];
  size_t len;
};

class Parser {
 public:
  explicit Parser(_XML_HANDLE *doc)
      : doc_(doc),
        base_(doc->source),
        at_(doc->source + doc->source_cursor),
        end_(doc->source + doc->source_length) {}

  // One item below the document node, which must be a root element.
  bool ParseRoot() {
    for (;;) {
      int c;
      SkipSpaces();
      if (!Next(&c) || c != '<') return false;
      if (Peek() == '?') {
        ++at_;
        if (!ParseDeclaration()) return false;
        continue;
      }
      Name name;
      if (!ReadName(&name, &c) || (c != ' ' && c != '>')) return false;
      return ParseElement(&doc_->document, &doc_->document.first_child, name, 1) != nullptr;
    }
  }

  u64 Offset() const { return static_cast<u64>(at_ - base_); }

 private:
  // Raw reading: CR and LF vanish, TAB is a space, bytes come as signed.
  bool Next(int *c) {
    while (at_ < end_) {
      const u8 b = *at_++;
      if (b == '\r' || b == '\n') continue;
      *c = b == '\t' ? ' ' : static_cast<signed char>(b);
      return true;
    }
    return false;
  }

  // The next character without taking it; 0 at the end.
  int Peek() {
    while (at_ < end_ && (*at_ == '\r' || *at_ == '\n')) ++at_;
    if (at_ == end_) return 0;
    return *at_ == '\t' ? ' ' : static_cast<signed char>(*at_);
  }

  void SkipSpaces() {
    while (Peek() == ' ') ++at_;
  }

  // 1 to 49 name characters; the character that ended the name is taken
  // and left in *stop.
  bool ReadName(Name *name, int *stop) {
    name->len = 0;
    int c;
    while (Next(&c)) {
      if (!is_name_char(c)) {
        *stop = c;
        name->text[name->len] = 0;
        return name->len > 0;
      }
      if (name->len == kMaxName) return false;
      name->text[name->len++] = static_cast<wchar_t>(c);
    }
    return false;
  }

  bool Expect(int want) {
    int c;
    return Next(&c) && c == want;
  }

  // After '=': optional spaces and a double-quoted value of raw bytes.
  bool ReadQuotedRange(u64 *start, u64 *end) {
    SkipSpaces();
    if (!Expect('"')) return false;
    const u8 *close = static_cast<const u8 *>(memchr(at_, '"', static_cast<size_t>(end_ - at_)));
    if (!close) return false;
    *start = Offset();
    at_ = close + 1;
    *end = *start + static_cast<u64>(close - (base_ + *start));
    return true;
  }

  // A pseudo-attribute value of the declaration, read and mostly ignored.
  bool ReadDeclarationValue(char *value, size_t size) {
    SkipSpaces();
    if (!Expect('"')) return false;
    size_t n = 0;
    int c;
    while (Next(&c)) {
      if (c == '"') {
        value[n] = 0;
        return true;
      }
      if (n == kMaxDeclarationValue || n + 1 >= size) return false;
      value[n++] = static_cast<char>(c);
    }
    return false;
  }

  // After "<?": xml, a space, version="1.0", more pseudo-attributes, "?>".
  bool ParseDeclaration() {
    Name name;
    int c;
    if (!ReadName(&name, &c) || c != ' ' || WcsICmp(name.text, L"xml") != 0) return false;
    char value[kMaxDeclarationValue + 1];
    SkipSpaces();
    if (!ReadName(&name, &c) || c != '=' || WcsICmp(name.text, L"version") != 0 ||
        !ReadDeclarationValue(value, sizeof value) || strcmp(value, "1.0") != 0)
      return false;
    for (;;) {
      SkipSpaces();
      if (Peek() == '?') {
        ++at_;
        return Expect('>');
      }
      if (!ReadName(&name, &c) || c != '=' || !ReadDeclarationValue(value, sizeof value))
        return false;
    }
  }

  bool AddAttribute(_XML_NODE *element, _XML_NODE ***tail, const Name &name) {
    u64 start, end;
    if (!ReadQuotedRange(&start, &end)) return false;
    _XML_NODE *attr = xml_node_new(doc_, XML_NODE_ATTRIBUTE, name.text, name.len);
    if (!attr) return false;
    attr->value_start = start;
    attr->value_end = end;
    xml_node_link(element, *tail, attr);
    *tail = &attr->next_sibling;
    return true;
  }

  // After '<' inside element: a child element, a stray attribute, a
  // declaration or the end tag (then *ended).
  bool ParseMarkup(_XML_NODE *element, _XML_NODE ***tail, int depth, bool *ended) {
    Name name;
    int c;
    if (Peek() == '?') {
      ++at_;
      return ParseDeclaration();
    }
    if (Peek() == '/') {
      ++at_;
      *ended = true;
      return ReadName(&name, &c) && (c == ' ' || c == '>');
    }
    if (!ReadName(&name, &c)) return false;
    if (c == '=') {
      // "<name=" is an attribute of the enclosing element; the rest of that
      // tag is skipped.
      if (!AddAttribute(element, tail, name)) return false;
      while (Next(&c))
        if (c == '>') return true;
      return false;
    }
    if (c != ' ' && c != '>') return false;
    _XML_NODE *child = ParseElement(element, *tail, name, depth + 1);
    if (!child) return false;
    *tail = &child->next_sibling;
    return true;
  }

  // The items of an element whose name was read; linked at *link when its
  // end was reached, else freed with everything parsed into it.
  _XML_NODE *ParseElement(_XML_NODE *parent, _XML_NODE **link, const Name &name, int depth) {
    if (depth > XML_MAX_DEPTH) return nullptr;
    _XML_NODE *element = xml_node_new(doc_, XML_NODE_ELEMENT, name.text, name.len);
    if (!element) return nullptr;
    element->parent = parent;
    if (!ParseItems(element, depth)) {
      xml_node_release(doc_, element);
      return nullptr;
    }
    xml_node_link(parent, link, element);
    return element;
  }

  bool ParseItems(_XML_NODE *element, int depth) {
    _XML_NODE **tail = &element->first_child;
    for (;;) {
      int c;
      SkipSpaces();
      if (!Next(&c)) return false;
      if (c == '>') continue;
      if (c == '/') {
        SkipSpaces();
        return Expect('>');
      }
      if (c == '<') {
        bool ended = false;
        if (!ParseMarkup(element, &tail, depth, &ended)) return false;
        if (ended) return true;
        continue;
      }
      if (!is_name_char(c)) return false;
      --at_;  // the first character of an attribute name
      Name name;
      if (!ReadName(&name, &c) || c != '=' || !AddAttribute(element, &tail, name)) return false;
      // A value is followed by a space or the end of the start tag, so
      // "<a x=\"1\"/>" is refused.
      const int after = Peek();
      if (after != ' ' && after != '>') return false;
    }
  }

  _XML_HANDLE *doc_;
  const u8 *base_;
  const u8 *at_;
  const u8 *end_;
};

}  // namespace

int XML_ParseSource(_XML_HANDLE *doc) {
  if (!doc || !doc->source || doc->document.first_child) return 1;
  Parser parser(doc);
  const bool ok = parser.ParseRoot();
  doc->source_cursor = parser.Offset();
  if (ok) return 0;
  qor_lasterr_set_code(QOR_E_CORRUPTED);
  return 1;
}

int XML_ParseBuffer(_XML_HANDLE *doc, const char *text, size_t len) {
  if (!doc || !text || doc->document.first_child) return 1;
  if (len == SIZE_MAX) len = strlen(text);
  if (doc->source_owned) free(doc->source);
  doc->source = reinterpret_cast<u8 *>(const_cast<char *>(text));
  doc->source_owned = 0;
  doc->source_cursor = 0;
  doc->source_length = len;
  return XML_ParseSource(doc);
}

int XML_ParseBufferEx(_XML_HANDLE *doc, const char *text, size_t len, int copy) {
  if (!copy) return XML_ParseBuffer(doc, text, len);
  if (!doc || doc->document.first_child) return 1;
  _XML_HANDLE *parsed = XML_CreateDocument(0);
  if (!parsed) return 1;
  int rc = 1;
  if (XML_ParseBuffer(parsed, text, len) == 0) {
    _XML_NODE *from = XML_GetRootElement(parsed);
    _XML_NODE *root = XML_CreateRootElement(doc, from->name);
    if (root && XML_CopyChildren(doc, root, parsed, from) == 0)
      rc = 0;
    else if (root)
      XML_DeleteElement(doc, root);
  }
  XML_DestroyDocument(parsed);
  return rc;
}
