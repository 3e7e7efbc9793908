// Request heads of the HTTP engine and their text.
#pragma once

#include <string>

#include "platform/types.h"

// A string wiped before its memory is given back.
class http_secret {
 public:
  http_secret() = default;
  ~http_secret() { wipe(); }
  http_secret(const http_secret &other) { assign(other.text_); }
  http_secret &operator=(const http_secret &other) {
    if (this != &other) assign(other.text_);
    return *this;
  }
  void assign(const std::string &text) {
    wipe();
    text_.reserve(text.size());
    text_.assign(text);
  }
  void clear() { wipe(); }
  const std::string &text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() {
    volatile char *p = &text_[0];
    for (size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    text_.clear();
    text_.shrink_to_fit();
  }
  std::string text_;
};

enum : int { HTTP_SCHEME_NONE = -1, HTTP_SCHEME_HTTP = 0, HTTP_SCHEME_HTTPS = 1 };

struct http_request_head {
  std::string method;
  int scheme = HTTP_SCHEME_HTTP;
  std::string absolute_host;  // set only when the request goes to a proxy
  u32 port = 0;
  std::string path;
  std::string query;
  std::string host;
  std::string content_type;
  u64 content_length = static_cast<u64>(-1);
  std::string transfer_encoding;
  std::string connection;
  std::string proxy_connection;
  http_secret authorization;
  http_secret proxy_authorization;
  std::string extra_headers;
};

// The head's text: 0, 20006 without method, host or (but for CONNECT)
// path, 20005 when a field holds what would change the head's shape.
int http_build_request_head(const http_request_head &head, http_secret *text);
// ' ' and '/' as %20 and %2F.
std::string http_escape_query(const std::string &query);
