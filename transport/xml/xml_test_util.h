// Helpers shared by the XML store's tests: a UTF-8 locale, owned documents,
// serialised text and decoded attribute values.
#pragma once

#include <clocale>
#include <memory>
#include <string>

#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace xml_test {

// Multibyte text in the tests is UTF-8.
inline const bool kUtf8Locale = setlocale(LC_ALL, "C.UTF-8") != nullptr;

struct DocDeleter {
  void operator()(_XML_HANDLE *doc) const { XML_DestroyDocument(doc); }
};
using Doc = std::unique_ptr<_XML_HANDLE, DocDeleter>;

inline Doc make_doc(int ascii = 0) { return Doc(XML_CreateDocument(ascii)); }

// A new document with its root element.
struct RootDoc {
  explicit RootDoc(const wchar_t *name) : root(XML_CreateRootElement(doc.get(), name)) {}
  _XML_HANDLE *d() { return doc.get(); }

  Doc doc = make_doc();
  _XML_NODE *root;
};

// A document parsed from text, which must outlive it; none when it fails.
inline Doc parse(const char *text, int ascii = 0) {
  Doc doc = make_doc(ascii);
  if (XML_ParseBuffer(doc.get(), text, SIZE_MAX) != 0) return nullptr;
  return doc;
}

inline std::string serialise(_XML_HANDLE *doc, _XML_NODE *element) {
  size_t len = 0;
  if (XML_SerializeElement(doc, element, nullptr, &len) != 2) return "<failed>";
  std::string text(len, '\0');
  if (XML_SerializeElement(doc, element, &text[0], &len) != 0) return "<failed>";
  text.resize(len - 1);
  return text;
}

inline std::string serialise(_XML_HANDLE *doc) { return serialise(doc, XML_GetRootElement(doc)); }

// The decoded value, or "<none>" when it cannot be read.
inline std::wstring attr(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name) {
  size_t len = 0;
  if (XML_GetAttribute(doc, element, name, nullptr, &len) != 0) return L"<none>";
  std::wstring value(len, L'\0');
  if (XML_GetAttribute(doc, element, name, &value[0], &len) != 0) return L"<none>";
  value.resize(len - 1);
  return value;
}

}  // namespace xml_test
