// Writing property lists as XML text through the XML library's streaming
// writer, which escapes text and refuses control characters.
#include <Poco/SAX/AttributesImpl.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/XML/XMLWriter.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <streambuf>

#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_time.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

// Collects the document in one string that it grows itself, wiping every
// block it outgrows: documents carry passwords and keys.
class WipingTextBuf : public std::streambuf {
 public:
  // Also covers the case where the writing throws halfway and the partial text is never taken.
  ~WipingTextBuf() override { explicit_bzero(text_.data(), text_.capacity()); }
  // Hands the text itself to the caller, who becomes responsible for wiping it.
  std::string Take() { return std::move(text_); }

 protected:
  // No put area is ever set, so single characters arrive here one by one.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    Append(&byte, 1);
    return c;
  }
  std::streamsize xsputn(const char *bytes, std::streamsize n) override {
    Append(bytes, static_cast<size_t>(n));
    return n;
  }

 private:
  void Append(const char *bytes, size_t n) {
    // The string must not grow by itself, since it would free the old block with its contents.
    // With capacity 100, size 90 and 20 more bytes, max(200, 110) reserves 200.
    if (text_.size() + n > text_.capacity()) {
      std::string grown;
      grown.reserve(std::max(2 * text_.capacity(), text_.size() + n));
      grown.append(text_);
      // The order matters: the text is copied first, then the old block wiped, and the swap leaves
      // that wiped block to be freed with grown.
      explicit_bzero(text_.data(), text_.capacity());
      text_.swap(grown);
    }
    text_.append(bytes, n);
  }

  std::string text_;
};

void TextElement(Poco::XML::XMLWriter &writer, const char *name, const std::string &text) {
  writer.startElement("", "", name);
  // Without a characters call the writer gives an empty element its short form.
  if (!text.empty()) writer.characters(text);
  writer.endElement("", "", name);
}

}  // namespace

std::string plist_format(const char *format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int needed = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (needed < 0) return std::string();
  // The count leaves out the terminator, so 2047 characters still fit here and 2048 take the
  // second pass.
  if (static_cast<size_t>(needed) < sizeof buffer) return std::string(buffer, needed);
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(args, format);
  vsnprintf(&out[0], out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

void plist_xml_write_value(Poco::XML::XMLWriter &writer, const PListNode &value) {
  switch (value.type) {
    case PLIST_BOOL:
      writer.emptyElement("", "", value.flag ? "true" : "false");
      return;
    case PLIST_DATA: {
      std::string encoded = base64_encode_string(value.text);
      TextElement(writer, "data", encoded);
      // Base64 hides nothing, so the encoded copy is wiped like a secret of its own.
      explicit_bzero(encoded.data(), encoded.capacity());
      return;
    }
    case PLIST_DATA_BASE64:
      // The text is base64 already and must not be encoded twice.
      TextElement(writer, "data", value.text);
      return;
    case PLIST_DATE:
      TextElement(writer, "date", plist_date_text(value.date));
      return;
    case PLIST_DICT:
      writer.startElement("", "", "dict");
      for (const auto &member : value.dict) {
        TextElement(writer, "key", member.first);
        plist_xml_write_value(writer, member.second);
      }
      writer.endElement("", "", "dict");
      return;
    case PLIST_REAL:
      // Fixed notation with six decimals: 0.1 becomes 0.100000, and digits past the sixth place
      // are rounded away.
      TextElement(writer, "real", plist_format("%f", value.real));
      return;
    case PLIST_INTEGER:
      TextElement(writer, "integer", plist_format("%lld", static_cast<long long>(value.integer)));
      return;
    case PLIST_STRING:
      TextElement(writer, "string", value.text);
      return;
    case PLIST_ARRAY:
      writer.startElement("", "", "array");
      for (const PListNode &element : value.array) plist_xml_write_value(writer, element);
      writer.endElement("", "", "array");
      return;
    default:
      throw "XML: Unknown node type";
  }
}

std::string plist_to_xml(const PListNode &value, bool with_doctype) {
  // Declared before the stream and the writer, so that it outlives both.
  WipingTextBuf text;
  std::ostream stream(&text);
  // The library writes the declaration and the document type without the
  // line feeds that follow them here.
  stream << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (with_doctype) {
    stream << "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  }
  Poco::UTF8Encoding utf8;
  // Options 0 leave out both the declaration, written above already, and pretty printing, so the
  // plist element stays on one line.
  Poco::XML::XMLWriter writer(stream, 0, "UTF-8", utf8);
  writer.startDocument();
  Poco::XML::AttributesImpl attributes;
  attributes.addAttribute("", "", "version", "CDATA", "1.0");
  writer.startElement("", "", "plist", attributes);
  plist_xml_write_value(writer, value);
  writer.endElement("", "", "plist");
  writer.endDocument();
  return text.Take();
}

std::string PListXMLWriter::write(const PListNode &value) { return plist_to_xml(value, false); }

std::string PListBinaryWriter::write(const PListNode &) { return std::string(); }
