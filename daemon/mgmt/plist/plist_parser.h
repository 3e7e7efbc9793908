// Reading property lists: the entry that picks the XML or the binary reader
// by the document's first bytes.
#pragma once

#include <stdexcept>
#include <string>

#include "daemon/mgmt/plist/plist_node.h"

class PListParser {
 public:
  class parse_exception : public std::runtime_error {
   public:
    explicit parse_exception(const std::string &what) : std::runtime_error(what) {}
  };

  // "bpli" starts a binary document, "<?xm" an XML one; anything else, a
  // text of three bytes or fewer, or one over kPListMaxDocument throws
  // parse_exception. Structural faults in XML are thrown as the plain
  // message text (const char *); malformed XML as parse_exception.
  static PListNode parse(const std::string &text);
  static PListNode parse_xml(const std::string &text);
  static PListNode parse_binary(const std::string &text);
};
