// The parse entry: picks the reader by the document's first bytes.
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include "daemon/mgmt/plist/plist_binary.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_xml_reader.h"

namespace {

const char kParseException[] = "PListParser::parse_exception";

}  // namespace

PListNode PListParser::parse(const std::string &text) {
  if (text.size() <= 3 || text.size() > kPListMaxDocument) throw parse_exception(kParseException);
  if (text.compare(0, 4, "bpli") == 0) return parse_binary(text);
  if (text.compare(0, 4, "<?xm") == 0) return parse_xml(text);
  throw parse_exception(kParseException);
}

PListNode PListParser::parse_xml(const std::string &text) {
  try {
    Poco::XML::SAXParser parser;
    // Nothing a document names (a DTD, an entity's file or address) is ever
    // opened; expat's own limits on entity expansion stay on.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    PListParserXMLParser handler;
    parser.setContentHandler(&handler);
    parser.parseMemoryNP(text.data(), text.size());
    return handler.take_root();
  } catch (const std::exception &e) {
    throw parse_exception(e.what());
  }
}

PListNode PListParser::parse_binary(const std::string &text) {
  PListBinaryReader reader;
  if (reader.read(reinterpret_cast<const uint8_t *>(text.data()), text.size()) != 0)
    throw parse_exception(kParseException);
  return reader.take_result();
}
