// The SAX content handler that builds a property-list value from XML.
#pragma once

#include <Poco/SAX/ContentHandler.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/mgmt/plist/plist_node.h"

// Structural faults are thrown as their plain message text (const char *).
class PListParserXMLParser : public Poco::XML::ContentHandler {
 public:
  // The last top-level value, or an empty array when there was none, moved
  // out of the handler.
  PListNode take_root() { return std::move(root_); }

  void setDocumentLocator(const Poco::XML::Locator *) override {}
  void startDocument() override {}
  void endDocument() override {}
  void startElement(const Poco::XML::XMLString &uri, const Poco::XML::XMLString &local_name,
                    const Poco::XML::XMLString &qname,
                    const Poco::XML::Attributes &attributes) override;
  void endElement(const Poco::XML::XMLString &uri, const Poco::XML::XMLString &local_name,
                  const Poco::XML::XMLString &qname) override;
  void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
  void ignorableWhitespace(const Poco::XML::XMLChar[], int, int) override {}
  void processingInstruction(const Poco::XML::XMLString &, const Poco::XML::XMLString &) override {}
  void startPrefixMapping(const Poco::XML::XMLString &, const Poco::XML::XMLString &) override {}
  void endPrefixMapping(const Poco::XML::XMLString &) override {}
  void skippedEntity(const Poco::XML::XMLString &) override {}

 private:
  void Open(PListNode &&value);
  void CloseTop();
  PListNode &Top(uint32_t type, const char *error);

  PListNode root_;
  std::vector<PListNode *> open_;  // innermost last
  std::string buffer_;
  std::string key_;
  bool key_pending_ = false;
};
