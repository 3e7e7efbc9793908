// Writing the settings tree as XML and reading it back with expat.
#include "modules/confeng/settings_xml.h"

#include <expat.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "schema/settings_bounds.h"

namespace {

constexpr char kRoot[] = "settings";
constexpr size_t kMaxDepth = 256;
// Every tree the settings check takes is exported one level deeper (the
// document's root) and must import again.
static_assert(kSettingsShapeMax.depth + 1 < kMaxDepth, "the export outgrows the import");
// The longest tags and attributes the export writes around a value (a
// named, base64-encoded text, whose element name is no longer than
// "integer"), within what the archive import's bound allows for them.
static_assert(sizeof "<integer name=\"\" name-encoding=\"base64\" encoding=\"base64\">\n" - 1 +
                      sizeof "</integer>\n" - 1 <=
                  kSettingsXmlValueTags,
              "the export outgrows the archive import");
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void escape(std::string *out, const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    const char c = text[i];
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\t': *out += "&#9;"; break;
      case '\n': *out += "&#10;"; break;
      case '\r': *out += "&#13;"; break;
      default: *out += c;
    }
  }
}

// Whether text holds what an XML document cannot carry as a character:
// control characters other than tab and line ends, DEL, and the
// non-characters U+FFFE and U+FFFF (EF BF BE, EF BF BF in UTF-8).
bool needs_base64(const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    if (c == 0xEF && i + 2 < length && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

void base64(std::string *out, const unsigned char *data, size_t length) {
  for (size_t i = 0; i < length; i += 3) {
    const unsigned v = data[i] << 16 | (i + 1 < length ? data[i + 1] << 8 : 0) |
                       (i + 2 < length ? data[i + 2] : 0);
    *out += kBase64[v >> 18 & 63];
    *out += kBase64[v >> 12 & 63];
    *out += i + 1 < length ? kBase64[v >> 6 & 63] : '=';
    *out += i + 2 < length ? kBase64[v & 63] : '=';
  }
}

bool unbase64(const std::string &text, std::string *out) {
  if (text.size() % 4) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; j++) {
      const char c = text[i + j];
      const char *at = c ? strchr(kBase64, c) : nullptr;
      if (c == '=' && j >= 2 && i + 4 == text.size()) {
        pad++;
        v <<= 6;
        continue;
      }
      if (!at || pad) return false;
      v = v << 6 | static_cast<unsigned>(at - kBase64);
    }
    *out += static_cast<char>(v >> 16);
    if (pad < 2) *out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) *out += static_cast<char>(v & 0xFF);
  }
  return true;
}

void write_value(std::string *out, const char *name, json_t *value) {
  const char *type = "null";
  switch (json_typeof(value)) {
    case JSON_OBJECT: type = "object"; break;
    case JSON_ARRAY: type = "array"; break;
    case JSON_STRING: type = "string"; break;
    case JSON_INTEGER: type = "integer"; break;
    case JSON_REAL: type = "real"; break;
    case JSON_TRUE: type = "true"; break;
    case JSON_FALSE: type = "false"; break;
    case JSON_NULL: break;
  }
  *out += '<';
  *out += type;
  if (name && needs_base64(name, strlen(name))) {
    *out += " name=\"";
    base64(out, reinterpret_cast<const unsigned char *>(name), strlen(name));
    *out += "\" name-encoding=\"base64\"";
  } else if (name) {
    *out += " name=\"";
    escape(out, name, strlen(name));
    *out += '"';
  }
  const char *text = json_string_value(value);
  const size_t length = json_string_length(value);
  if (json_is_string(value) && needs_base64(text, length)) *out += " encoding=\"base64\"";
  if (json_is_boolean(value) || json_is_null(value)) {
    *out += "/>\n";
    return;
  }
  *out += '>';
  char number[40];
  if (json_is_object(value)) {
    *out += '\n';
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) write_value(out, key, member);
  } else if (json_is_array(value)) {
    *out += '\n';
    size_t i;
    json_t *item;
    json_array_foreach(value, i, item) write_value(out, nullptr, item);
  } else if (json_is_string(value)) {
    if (needs_base64(text, length))
      base64(out, reinterpret_cast<const unsigned char *>(text), length);
    else
      escape(out, text, length);
  } else if (json_is_integer(value)) {
    snprintf(number, sizeof number, "%" JSON_INTEGER_FORMAT, json_integer_value(value));
    *out += number;
  } else {
    // As %.17g in the C locale whatever the process's: an export taken in
    // one language imports in any other.
    const std::to_chars_result written = std::to_chars(
        number, number + sizeof number, json_real_value(value), std::chars_format::general, 17);
    out->append(number, written.ptr);
  }
  *out += "</";
  *out += type;
  *out += ">\n";
}

// One element being read: its value (containers) or its text (scalars).
struct Open {
  std::string type;
  std::string name;
  bool has_name = false;
  bool base64 = false;
  json_t *value = nullptr;  // object or array
  std::string text;
};

struct Reader {
  XML_Parser parser;
  std::vector<Open> stack;
  json_t *root = nullptr;
  bool seen_root = false;
  bool failed = false;

  void Fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

bool is_scalar(const std::string &type) {
  return type == "string" || type == "integer" || type == "real" || type == "true" ||
         type == "false" || type == "null";
}

void XMLCALL on_start(void *user, const XML_Char *element, const XML_Char **attributes) {
  auto *r = static_cast<Reader *>(user);
  if (r->failed) return;
  Open open;
  open.type = element;
  if (r->stack.empty()) {
    if (r->seen_root || open.type != kRoot) return r->Fail();
    r->seen_root = true;
    open.value = json_object();
    r->stack.push_back(std::move(open));
    return;
  }
  const Open &parent = r->stack.back();
  if (!parent.value || r->stack.size() >= kMaxDepth) return r->Fail();
  bool name_base64 = false;
  for (const XML_Char **a = attributes; *a; a += 2) {
    if (strcmp(a[0], "name") == 0) {
      open.name = a[1];
      open.has_name = true;
    } else if (strcmp(a[0], "encoding") == 0 && strcmp(a[1], "base64") == 0) {
      open.base64 = true;
    } else if (strcmp(a[0], "name-encoding") == 0 && strcmp(a[1], "base64") == 0) {
      name_base64 = true;
    } else {
      return r->Fail();
    }
  }
  if (name_base64) {
    std::string decoded;
    // A key is a text without NUL.
    if (!open.has_name || !unbase64(open.name, &decoded) ||
        decoded.find('\0') != std::string::npos)
      return r->Fail();
    open.name = decoded;
  }
  if (json_is_object(parent.value) != open.has_name) return r->Fail();
  if (open.type == "object")
    open.value = json_object();
  else if (open.type == "array")
    open.value = json_array();
  else if (!is_scalar(open.type))
    return r->Fail();
  r->stack.push_back(std::move(open));
}

void XMLCALL on_text(void *user, const XML_Char *text, int length) {
  auto *r = static_cast<Reader *>(user);
  if (r->failed || r->stack.empty()) return;
  Open &open = r->stack.back();
  if (open.value) {
    for (int i = 0; i < length; i++)
      if (!strchr(" \t\r\n", text[i])) return r->Fail();
    return;
  }
  open.text.append(text, static_cast<size_t>(length));
}

// The scalar an element's text stands for, or none.
// Reals are read with the C locale's decimal point, whatever the process's.
locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

json_t *scalar(const Open &open) {
  const char *text = open.text.c_str();
  char *end = nullptr;
  errno = 0;
  if (open.type == "string") {
    if (!open.base64) return json_stringn(open.text.data(), open.text.size());
    std::string decoded;
    return unbase64(open.text, &decoded) ? json_stringn(decoded.data(), decoded.size()) : nullptr;
  }
  if (open.base64) return nullptr;
  if (open.type == "integer") {
    const long long n = strtoll(text, &end, 10);
    return *text && !*end && errno == 0 ? json_integer(n) : nullptr;
  }
  if (open.type == "real") {
    const double d = strtod_l(text, &end, c_locale());
    if (!*text || *end || !std::isfinite(d)) return nullptr;
    // strtod says ERANGE for every subnormal result as well: those are
    // what the export writes of such a real; a text that lost every digit
    // to 0 is none.
    if (errno == ERANGE && std::fpclassify(d) != FP_SUBNORMAL) return nullptr;
    return json_real(d);
  }
  if (!open.text.empty()) return nullptr;
  if (open.type == "true") return json_true();
  if (open.type == "false") return json_false();
  return json_null();
}

void XMLCALL on_end(void *user, const XML_Char *) {
  auto *r = static_cast<Reader *>(user);
  if (r->failed || r->stack.empty()) return;
  Open open = std::move(r->stack.back());
  r->stack.pop_back();
  json_t *value = open.value ? open.value : scalar(open);
  if (!value) return r->Fail();
  if (r->stack.empty()) {
    r->root = value;
    return;
  }
  json_t *parent = r->stack.back().value;
  const int added = json_is_object(parent) ? json_object_set_new(parent, open.name.c_str(), value)
                                           : json_array_append_new(parent, value);
  if (added != 0) r->Fail();
}

// Documents with a type declaration are refused: nothing here needs one,
// and entities are where XML input turns expensive.
void XMLCALL on_doctype(void *user, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  static_cast<Reader *>(user)->Fail();
}

}  // namespace

std::string settings_to_xml(json_t *tree) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n";
  const char *key;
  json_t *member;
  json_object_foreach(tree, key, member) write_value(&out, key, member);
  out += "</settings>\n";
  return out;
}

json_t *settings_from_xml(const char *text, size_t length) {
  if (!text || length > INT32_MAX) return nullptr;
  Reader r;
  r.parser = XML_ParserCreate("UTF-8");
  if (!r.parser) return nullptr;
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, on_start, on_end);
  XML_SetCharacterDataHandler(r.parser, on_text);
  XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
  const bool parsed =
      XML_Parse(r.parser, text, static_cast<int>(length), XML_TRUE) == XML_STATUS_OK && !r.failed;
  XML_ParserFree(r.parser);
  for (Open &open : r.stack) json_decref(open.value);
  if (!parsed || !r.root) {
    json_decref(r.root);
    return nullptr;
  }
  return r.root;
}
