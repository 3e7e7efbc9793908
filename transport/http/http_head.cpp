// The text of a request head. Fields are copied raw, so anything that
// would end a line or a field early is refused instead.
#include "transport/http/http_head.h"

#include <cinttypes>
#include <cstdio>

#include "transport/http/http_result.h"

namespace {

// Builds the text of a request head and refuses fields that hold control characters or stray
// spaces. The field checks run before a single character is written, so a refused head leaves the
// caller's text untouched. The request line, Host, the optional headers and the caller's extra
// headers then go into one local string, which is copied to the secret and overwritten. Query
// escaping is a separate step: the builder expects an already escaped query and refuses one with a
// raw space.
bool has_control(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Spaces separate the parts of a request line, so they are refused here and allowed in header
// values.
bool is_token_safe(const std::string &text) {
  return !has_control(text) && text.find(' ') == std::string::npos;
}

// CR and LF only as "\r\n" line ends, and the text ends in one.
bool lines_are_whole(const std::string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A CR as the last character, or one followed by something other than LF, fails.
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      // Steps over the LF of the pair, which would otherwise be taken for a lone one.
      ++i;
    } else if (text[i] == '\n') {
      return false;
    }
  }
  return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

void header(std::string *out, const char *name, const std::string &value) {
  // An empty value means that the header is left out, not sent blank.
  if (value.empty()) return;
  out->append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string http_escape_query(const std::string &query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    if (c == ' ' || c == '/') {
      out += '%';
      out += kHex[c >> 4];
      // The two hex digits are the byte's high and low half: '/' is 0x2F and gives "%2F". A '%'
      // passes through unchanged.
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int http_build_request_head(const http_request_head &head, http_secret *text) {
  if (head.method.empty() || head.host.empty() || (head.path.empty() && head.method != "CONNECT"))
    return HTTP_SEND_FAILED;
  if (!is_token_safe(head.method) || !is_token_safe(head.host) ||
      !is_token_safe(head.absolute_host) || !is_token_safe(head.path) ||
      !is_token_safe(head.query) || has_control(head.content_type) ||
      has_control(head.transfer_encoding) || has_control(head.connection) ||
      has_control(head.proxy_connection) || has_control(head.authorization.text()) ||
      has_control(head.proxy_authorization.text()) || !lines_are_whole(head.extra_headers))
    return HTTP_INVALID;
  std::string out;
  // One allocation, so no copy of a credential is left behind by growth.
  out.reserve(512 + head.method.size() + 2 * head.host.size() + head.absolute_host.size() +
              head.path.size() + head.query.size() + head.content_type.size() +
              head.transfer_encoding.size() + head.connection.size() +
              head.proxy_connection.size() + head.authorization.text().size() +
              head.proxy_authorization.text().size() + head.extra_headers.size());
  char port[16];
  snprintf(port, sizeof port, "%" PRIu32, head.port);
  out += head.method + " ";
  if (!head.absolute_host.empty()) {
    if (head.scheme == HTTP_SCHEME_HTTPS) out += "https://";
    else if (head.scheme == HTTP_SCHEME_HTTP) out += "http://";
    out += head.absolute_host + ":" + port;
  }
  out += head.path;
  if (!head.query.empty()) out += "?" + head.query;
  out += " HTTP/1.1\r\n";
  out += "Host: " + head.host + ":" + port + "\r\n";
  header(&out, "Content-Type", head.content_type);
  // The largest u64 stands for no Content-Length line; 0 is a real length and is written.
  if (head.content_length != static_cast<u64>(-1)) {
    char length[32];
    snprintf(length, sizeof length, "%" PRIu64, head.content_length);
    header(&out, "Content-Length", length);
  }
  header(&out, "Transfer-Encoding", head.transfer_encoding);
  header(&out, "Connection", head.connection);
  header(&out, "Proxy-Connection", head.proxy_connection);
  // A value without a space, unlike "Basic abc", has no scheme and credentials pair and is not
  // sent.
  if (head.authorization.text().find(' ') != std::string::npos)
    header(&out, "Authorization", head.authorization.text());
  if (head.proxy_authorization.text().find(' ') != std::string::npos)
    header(&out, "Proxy-Authorization", head.proxy_authorization.text());
  out += head.extra_headers;
  out += "\r\n";
  text->assign(out);
  // Writing through volatile keeps the compiler from dropping stores to a string that is about to
  // die.
  volatile char *p = &out[0];
  for (size_t i = 0; i < out.size(); ++i) p[i] = 0;
  return HTTP_OK;
}
