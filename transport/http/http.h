// HTTP/1.1 and HTTPS requests, direct or through a proxy (absolute form for
// plain HTTP, a CONNECT tunnel for HTTPS), with Basic authentication,
// redirects and streamed uploads. Results are the codes of http_result.h.
#pragma once

#include <cstddef>
#include <cwchar>

#include "platform/types.h"
#include "transport/http/http_result.h"
#include "transport/http/http_transport.h"

struct http_server_info {
  const char *host;
  u32 port;
  const char *path;  // NULL: "/"; a missing leading '/' is added
  const char *proxy_host;  // NULL or empty: no proxy
  u32 proxy_port;
  u8 use_tls;
  // Resolve the host first and try the exchange once per address.
  u8 try_each_address;
};

struct http_credentials {
  const char *user;
  const char *password;
  const char *proxy_user;
  const char *proxy_password;
};

struct http_body_info {
  // For a streamed upload: the length announced, or -1 for a chunked body.
  u64 length;
  const void *data;
  const char *query;  // GET only; ' ' and '/' are escaped
  const char *content_type;
  u64 receive_size;   // capacity in, bytes received out (perform only)
  void *receive_buffer;
};

struct http_request;

typedef CTransportSSL::ClientCertificate http_client_certificate;
typedef CTransportSSL::VerifyCallback http_verify_callback;

enum { HTTP_OP_GET = 0, HTTP_OP_POST = 1 };

// Whole exchange: the answer body goes to body->receive_buffer.
int http_request_perform(int op, const http_server_info *server, const http_credentials *cred,
                         http_body_info *body, const char *extra_headers, int timeout_s,
                         const http_client_certificate *cert,
                         const http_verify_callback *verify);
// Streamed exchange: a GET or POST with its body reads its answer head at
// once; a POST without data announcing a length (or -1, chunked) waits for
// http_request_write_body.
int http_request_open(int op, const http_server_info *server, const http_credentials *cred,
                      const http_body_info *body, http_request **out, const char *extra_headers,
                      int timeout_s, const http_client_certificate *cert,
                      const http_verify_callback *verify);
int http_request_write_body(http_request *req, const void *data, size_t len);
int http_request_read(http_request *req, char *buf, size_t size, u64 *got, int blocking);
int http_request_close(http_request *req);
int http_request_get_content_type(http_request *req, char **out);
int http_request_get_content_type_wide(http_request *req, wchar_t **out);
int http_request_get_content_length(http_request *req, u64 *out);
// The handle's state: 1 sending, 2 sending chunks, 3 body sent, 4 reading,
// 5 finished, 6 failed.
int http_request_state(const http_request *req);

// The same with wide strings, converted to the locale's encoding.
struct http_server_info_wide {
  const wchar_t *host;
  u32 port;
  const wchar_t *path;
  const wchar_t *proxy_host;
  u32 proxy_port;
  u8 use_tls;
  u8 try_each_address;
};
struct http_credentials_wide {
  const wchar_t *user;
  const wchar_t *password;
  const wchar_t *proxy_user;
  const wchar_t *proxy_password;
};
struct http_body_info_wide {
  u64 length;
  const void *data;
  const wchar_t *query;
  const wchar_t *content_type;
  u64 receive_size;
  void *receive_buffer;
};
int http_request_perform_wide(int op, const http_server_info_wide *server,
                              const http_credentials_wide *cred, http_body_info_wide *body,
                              const wchar_t *extra_headers, int timeout_s,
                              const http_client_certificate *cert,
                              const http_verify_callback *verify);
int http_request_open_wide(int op, const http_server_info_wide *server,
                           const http_credentials_wide *cred, const http_body_info_wide *body,
                           http_request **out, const wchar_t *extra_headers, int timeout_s,
                           const http_client_certificate *cert,
                           const http_verify_callback *verify);

// 0 when this call bound the TLS library, else 20000.
int http_transport_init(unsigned flags);
void http_transport_fini();
// When on, a request whose proxy cannot be resolved or reached goes direct.
void transport_set_retry_flag(int on);
