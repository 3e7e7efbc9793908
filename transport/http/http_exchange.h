// The request engine's inner steps, shared by whole and streamed requests:
// sending heads, answering challenges, tunnels and redirect URLs.
#pragma once

#include <functional>
#include <string>

#include "transport/http/http.h"
#include "transport/http/http_head.h"
#include "transport/http/http_response.h"

// What happens to the body of a successful answer.
enum http_body_mode {
  HTTP_BODY_READ_INTO,
  HTTP_BODY_LEAVE_UNREAD,
  HTTP_BODY_DISCARD,
};

// Rebuilds a connection that was closed between attempts (a tunnel).
using http_reconnect_hook = std::function<int()>;

struct http_attempt_args {
  const http_credentials *cred = nullptr;
  const void *body = nullptr;
  u64 body_length = 0;
  char *receive_buffer = nullptr;
  u64 receive_size = 0;
  u64 *received = nullptr;
  http_body_mode mode = HTTP_BODY_READ_INTO;
  int attempt_limit = -1;  // -1: no limit
  http_reconnect_hook reconnect;
  // Which challenges may be answered: proxy credentials go only to the
  // proxy, server credentials only to the origin they were given for.
  bool answer_proxy = false;
  bool answer_server = false;
};

int http_exchange_attempts(CTransportSSL *connection, http_request_head *head,
                           http_response *answer, const http_attempt_args &args);
// Sends and flushes a head without body and reads the answer, repeating
// while it asks to bypass caches (at most ten answers: 20024).
int http_exchange_head_only(CTransportSSL *connection, http_request_head *head,
                            http_response *answer);
// A CONNECT tunnel to host:port through the connected proxy, then TLS.
int http_connect_tunnel(CTransportSSL *connection, const std::string &host, u32 port,
                        const http_credentials *cred, http_secret *proxy_authorization);

struct http_url {
  int scheme = HTTP_SCHEME_HTTP;
  std::string host;
  u32 port = 0;
  std::string path;
};
// 0, 20022 for an unknown scheme or an empty host, 20007 for a bad port or
// a character that cannot stand in a request head.
int http_parse_url(const std::string &text, http_url *url);
