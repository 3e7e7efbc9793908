// Writing property lists in their JSON form: every value an object naming
// its type, tab-indented.
#include <cmath>
#include <sstream>

#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_time.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

// Indexed by the node's type number, so the order must follow PListType. Types 1 and 8 both read
// "data" because the two data forms look the same in the output.
const char *const kTypeNames[] = {"array", "data", "date",   "dict", "real",
                                  "integer", "string", "bool", "data"};

// Bytes 0x80 to 0x9F count even inside valid UTF-8: "é" (C3 A9) stays plain text, while "À" (C3
// 80) sends its whole string to base64.
bool IsSpecial(unsigned char c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\';
}

bool HasSpecial(const std::string &text) {
  for (char c : text)
    if (IsSpecial(static_cast<unsigned char>(c))) return true;
  return false;
}

// Keys need valid JSON whatever bytes they hold.
void WriteKey(std::ostream &stream, const std::string &key) {
  stream << '"';
  for (char c : key) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20; the cast prevents that.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\')
      stream << '\\' << c;
    else if (byte < 0x20 || byte == 0x7F)
      stream << plist_format("\\u%04x", byte);
    else
      stream << c;
  }
  stream << '"';
}

// n is the depth of the braces around this value, so elements sit at n + 2 and the closing bracket
// at n + 1. An empty array still prints its brackets, with a blank line between them.
void WriteArray(std::ostream &stream, int n, const PListArray &array) {
  stream << "[\n";
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) stream << ",\n";
    plist_json_indent(stream, n + 2);
    plist_json_write_value(stream, n + 2, array[i]);
  }
  stream << "\n";
  plist_json_indent(stream, n + 1);
  stream << "]\n";
}

void WriteDict(std::ostream &stream, int n, const PListDict &dict) {
  stream << "{\n";
  bool first = true;
  for (const auto &member : dict) {
    // The separator goes before every member but the first, since JSON allows no trailing comma.
    if (!first) stream << ",\n";
    first = false;
    plist_json_indent(stream, n + 2);
    WriteKey(stream, member.first);
    stream << ": ";
    plist_json_write_value(stream, n + 2, member.second);
  }
  stream << "\n";
  plist_json_indent(stream, n + 1);
  stream << "}\n";
}

}  // namespace

void plist_json_indent(std::ostream &stream, int n) {
  for (int i = 0; i < n; ++i) stream << '\t';
}

void plist_json_write_value(std::ostream &stream, int n, const PListNode &value) {
  // Guards the kTypeNames lookup and the switch below. It throws a plain const char *, which a
  // handler for std::exception does not catch, and the stream may already hold the text of
  // enclosing values.
  if (value.type > PLIST_DATA_BASE64) throw "XML: Unknown node type";
  const bool b64 = value.type == PLIST_STRING && HasSpecial(value.text);
  stream << "{\n";
  plist_json_indent(stream, n + 1);
  stream << "\"type\": \"" << kTypeNames[value.type] << "\",\n";
  plist_json_indent(stream, n + 1);
  // Only strings switch to "value_b64". Data is base64 under "value" too, as its type name already
  // tells the reader.
  stream << (b64 ? "\"value_b64\": " : "\"value\": ");
  switch (value.type) {
    case PLIST_BOOL:
      stream << (value.flag ? "true" : "false") << "\n";
      break;
    case PLIST_DATA:
      stream << '"' << base64_encode_string(value.text) << "\"\n";
      break;
    case PLIST_DATA_BASE64:
      stream << '"' << value.text << "\"\n";
      break;
    case PLIST_DATE:
      stream << '"' << plist_date_text(value.date) << "\"\n";
      break;
    case PLIST_REAL:
      // JSON has no text for NaN or the infinities.
      stream << (std::isfinite(value.real) ? plist_format("%f", value.real) : "null") << "\n";
      break;
    case PLIST_INTEGER:
      // int64_t may be long or long long depending on the platform; the cast matches it to %lld.
      stream << plist_format("%lld", static_cast<long long>(value.integer)) << "\n";
      break;
    case PLIST_STRING:
      stream << '"' << (b64 ? base64_encode_string(value.text) : value.text) << "\"\n";
      break;
    case PLIST_ARRAY:
      WriteArray(stream, n, value.array);
      break;
    case PLIST_DICT:
      WriteDict(stream, n, value.dict);
      break;
  }
  plist_json_indent(stream, n);
  // No newline here: the caller adds a comma or a line end, depending on what follows.
  stream << "}";
}

std::string plist_to_json(const PListNode &value) {
  std::ostringstream stream;
  plist_json_write_value(stream, 0, value);
  stream << "\n";
  return stream.str();
}

std::string PListJsonWriter::write(const PListNode &value) { return plist_to_json(value); }
