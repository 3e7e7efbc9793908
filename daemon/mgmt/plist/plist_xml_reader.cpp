// Reading XML property lists: element starts open values, element ends
// convert the collected text and close them.
#include "daemon/mgmt/plist/plist_xml_reader.h"

#include <cstdlib>
#include <sstream>

#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_time.h"

namespace {

// The value an element name starts, or false for a name outside the
// vocabulary.
bool ValueFor(const std::string &name, PListNode *value) {
  static const struct {
    const char *name;
    uint32_t type;
  } kElements[] = {
      {"dict", PLIST_DICT},       {"array", PLIST_ARRAY}, {"string", PLIST_STRING},
      {"true", PLIST_BOOL},       {"false", PLIST_BOOL},  {"integer", PLIST_INTEGER},
      {"data", PLIST_DATA},       {"date", PLIST_DATE},   {"real", PLIST_REAL},
  };
  for (const auto &element : kElements) {
    if (name == element.name) {
      value->type = element.type;
      value->flag = name == "true";
      return true;
    }
  }
  return false;
}

}  // namespace

void PListParserXMLParser::startElement(const Poco::XML::XMLString &,
                                        const Poco::XML::XMLString &local_name,
                                        const Poco::XML::XMLString &,
                                        const Poco::XML::Attributes &) {
  buffer_.clear();
  if (local_name == "key") {
    if (open_.empty() || open_.back()->type != PLIST_DICT) throw "Bad XML parser state";
    return;
  }
  PListNode value;
  // Other names, plist among them, open nothing, so values inside them attach to whatever value
  // encloses them.
  if (!ValueFor(local_name, &value)) return;
  Open(std::move(value));
}

void PListParserXMLParser::Open(PListNode &&value) {
  if (open_.empty()) {
    // A further top-level value overwrites the one before, so the last one wins.
    root_ = std::move(value);
    open_.push_back(&root_);
    return;
  }
  // The size is taken before the new value joins, so exactly kPListMaxDepth values may be open at
  // once.
  if (open_.size() >= kPListMaxDepth) throw PListParser::parse_exception("XML: Nesting too deep");
  PListNode *parent = open_.back();
  if (parent->type == PLIST_ARRAY) {
    parent->array.push_back(std::move(value));
    // This pointer into the array stays valid: the array grows only while it is innermost itself,
    // when none of its elements is open.
    open_.push_back(&parent->array.back());
  } else if (parent->type == PLIST_DICT) {
    if (!key_pending_) throw "XML: Dict has a child without a key";
    key_pending_ = false;
    // A repeated key finds the earlier member and replaces it: a key given 1 and then 2 keeps 2.
    PListNode &member = parent->dict[key_];
    member = std::move(value);
    open_.push_back(&member);
  } else {
    throw "Unsupported parent type";
  }
}

PListNode &PListParserXMLParser::Top(uint32_t type, const char *error) {
  if (open_.empty() || open_.back()->type != type) throw error;
  return *open_.back();
}

void PListParserXMLParser::CloseTop() {
  if (open_.empty()) throw "XML: Stack pop requested while stack empty";
  open_.pop_back();
}

void PListParserXMLParser::endElement(const Poco::XML::XMLString &,
                                      const Poco::XML::XMLString &local_name,
                                      const Poco::XML::XMLString &) {
  // The end of any element uses up a waiting key, so a key followed by an unknown element leaves
  // the next value without one. Only the key branch below sets it again.
  key_pending_ = false;
  const std::string &name = local_name;
  if (name == "integer") {
    PListNode &top = Top(PLIST_INTEGER, "XML: Top is not an integer");
    // Extraction skips leading blanks and stops at the first character that does not fit: 12ab
    // gives 12, abc gives 0.
    std::istringstream in(buffer_);
    long long n = 0;
    in >> n;
    top.integer = n;
    CloseTop();
  } else if (name == "data") {
    Top(PLIST_DATA, "XML: Top is not a data").text = base64_decode_string(buffer_);
    CloseTop();
  } else if (name == "date") {
    Top(PLIST_DATE, "XML: Top is not a date").date = iso8601_to_time(buffer_);
    CloseTop();
  } else if (name == "real") {
    Top(PLIST_REAL, "XML: Top is not a real").real = strtod(buffer_.c_str(), nullptr);
    CloseTop();
  } else if (name == "string") {
    Top(PLIST_STRING, "XML: Top is not a string").text = buffer_;
    CloseTop();
  } else if (name == "key") {
    // No member exists until a value starts, so a key followed by another key vanishes.
    key_ = buffer_;
    key_pending_ = true;
  } else if (name == "plist") {
    if (!open_.empty()) throw "XML: Invalid state when end of plist reached";
  } else if (name == "dict" || name == "array" || name == "true" || name == "false") {
    // No type check is made here; the match of start and end tags comes from the XML being well
    // formed.
    CloseTop();
  }
  buffer_.clear();
}

// The parser may deliver one text in several pieces, hence the append.
void PListParserXMLParser::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  buffer_.append(ch + start, static_cast<size_t>(length));
}
