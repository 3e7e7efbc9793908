// Writing property lists as XML or JSON text. A value whose type code is
// above 8 makes the writers throw the plain text "XML: Unknown node type".
#pragma once

#include <ostream>
#include <string>

#include "daemon/mgmt/plist/plist_node.h"

namespace Poco {
namespace XML {
class XMLWriter;
}
}  // namespace Poco

// The XML document: declaration line, optional document type line, then the
// plist element on one line with nothing after it. A control byte other
// than tab, line feed and carriage return in any text throws
// Poco::XML::XMLException. No copy of the text stays behind in freed
// memory; a caller whose value held a secret wipes the text it gets.
std::string plist_to_xml(const PListNode &value, bool with_doctype);
void plist_xml_write_value(Poco::XML::XMLWriter &writer, const PListNode &value);

// The JSON form: every value an object with "type" and "value" (or
// "value_b64"), tab-indented, followed by a line feed.
std::string plist_to_json(const PListNode &value);
void plist_json_write_value(std::ostream &stream, int depth, const PListNode &value);
void plist_json_indent(std::ostream &stream, int n);

// printf into a byte string of any length.
std::string plist_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

class PListWriter {
 public:
  virtual std::string write(const PListNode &value) = 0;
  virtual ~PListWriter() = default;
};

class PListXMLWriter : public PListWriter {
 public:
  std::string write(const PListNode &value) override;  // without DOCTYPE
};

// No binary form is ever written: the text is empty.
class PListBinaryWriter : public PListWriter {
 public:
  std::string write(const PListNode &value) override;
};

class PListJsonWriter : public PListWriter {
 public:
  std::string write(const PListNode &value) override;
};
