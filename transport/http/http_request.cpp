// The request engine: whole and streamed exchanges, direct or through a
// proxy, following redirects, once per resolved address when asked.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "transport/http/http_exchange.h"

// Carries out HTTP requests in two ways: whole, with the answer copied to the caller's buffer, or
// open, with a handle for later writes and reads. Both go through one loop that connects, sends,
// and follows redirects, and that hands back the connection only on success. A streamed upload
// runs that loop with an empty POST first, then sends its real head over the resulting connection.
// From there the handle's state decides which call is allowed: writes until the body is complete,
// then reads until the end. The handle owns its connection, head and answer until it is closed.
struct http_request {
  CTransportSSL *connection = nullptr;
  http_request_head *head = nullptr;
  http_response *answer = nullptr;
  int state = 0;
  u64 sent = 0;
  http_body_cursor cursor;
  char *pending = nullptr;
};

namespace {

constexpr int kMaxRedirects = 10;

// http_request_state hands these numbers to callers, so their values must stay as they are. A
// handle moves from 1 or 2 to 3, 4 and 5; one opened without a streamed body starts at 4. kFailed
// is final.
enum State {
  kSending = 1,
  kSendingChunks = 2,
  kBodySent = 3,
  kReading = 4,
  kFinished = 5,
  kFailed = 6,
};

// Shared by all requests of the process and read at the moment a proxy fails, so a change also
// affects requests already under way.
std::atomic<bool> retry_direct{false};

std::string text_or_empty(const char *text) { return text ? text : ""; }

// One exchange's inputs, as the entry points hand them over.
struct exchange_input {
  int op = HTTP_OP_GET;
  // Borrowed, like the other pointers here: they must stay valid until the entry point returns.
  // The texts are copies.
  const http_server_info *server = nullptr;
  std::string host;      // the server's host, or one of its addresses
  const http_credentials *cred = nullptr;
  const void *body = nullptr;
  u64 body_length = 0;
  std::string query;
  std::string content_type;
  std::string extra_headers;
  int timeout_s = 0;
  const http_client_certificate *cert = nullptr;
  const http_verify_callback *verify = nullptr;
  http_body_mode mode = HTTP_BODY_READ_INTO;
  char *receive_buffer = nullptr;
  u64 receive_size = 0;
};

// What a successful exchange leaves: the open connection and its answer,
// and where the request finally went.
struct exchange_output {
  std::unique_ptr<CTransportSSL> connection;
  std::unique_ptr<http_response> answer;
  u64 received = 0;
  int scheme = HTTP_SCHEME_HTTP;
  std::string host;
  u32 port = 0;
  std::string path;
  bool proxied = false;
  http_secret authorization;
  http_secret proxy_authorization;
};

bool has_proxy(const http_server_info *server) {
  return server->proxy_host && server->proxy_host[0];
}

// A null or empty path becomes "/", and "dir/file" becomes "/dir/file".
std::string normal_path(const char *path) {
  std::string out = path ? path : "/";
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

// Connects for the current target; *proxied drops to false when the proxy
// fails and the retry switch sends the request direct.
int open_connection(CTransportSSL *connection, const exchange_input &in, int scheme,
                    const std::string &host, u32 port, bool *proxied, bool *opened) {
  *opened = false;
  // A proxy connection kept over a redirect is used again, so the target is set only when none is
  // open.
  if (*proxied && !connection->connected()) {
    // The proxy is spoken to in plain text first; TLS to the server starts later, inside the
    // tunnel.
    connection->SetTls(0);
    int result = connection->SetTarget(in.server->proxy_host, static_cast<int>(in.server->proxy_port),
                                       0, in.timeout_s);
    // The general codes are turned into proxy codes, so the caller can tell an unreachable proxy
    // from an unreachable server. The retry test below relies on these codes too.
    if (result == HTTP_NO_ADDRESS) result = HTTP_PROXY_NO_ADDRESS;
    if (result == HTTP_CONNECT_FAILED) result = HTTP_PROXY_CONNECT_FAILED;
    if (result == HTTP_OK) {
      *opened = true;
      return HTTP_OK;
    }
    // Only a proxy that cannot be resolved or connected to is bypassed. Other failures, such as a
    // refused setting, are returned even with the switch on.
    if (!retry_direct.load() ||
        (result != HTTP_PROXY_NO_ADDRESS && result != HTTP_PROXY_CONNECT_FAILED))
      return result;
    *proxied = false;
  }
  if (*proxied) return HTTP_OK;
  // The direct path starts from a closed connection, so nothing left from an earlier target is
  // used for this one.
  connection->Disconnect();
  connection->SetTls(scheme == HTTP_SCHEME_HTTPS ? 1 : 0);
  *opened = true;
  return connection->SetTarget(host.c_str(), static_cast<int>(port), 0, in.timeout_s);
}

// Each pass of the loop is one target: connect, build the head, exchange, and either return or
// take over the redirect's URL. Every early return destroys the connection and the answer; out
// receives them only at the end.
int run_exchange(const exchange_input &in, exchange_output *out) {
  // A POST has its body for data, so a query beside it is refused before anything is connected.
  if (in.op == HTTP_OP_POST && !in.query.empty()) return HTTP_INVALID;
  std::unique_ptr<CTransportSSL> connection(new (std::nothrow) CTransportSSL());
  if (!connection) return HTTP_NO_MEMORY;
  if (in.cert && connection->SetClientCertificate(in.cert) != TLS_OK) return HTTP_SERVER_AUTH;
  if (in.verify) connection->SetVerifyCallback(in.verify);
  std::unique_ptr<http_response> answer(http_response_create());
  if (!answer) return HTTP_NO_MEMORY;

  int scheme = in.server->use_tls ? HTTP_SCHEME_HTTPS : HTTP_SCHEME_HTTP;
  std::string host = in.host;
  u32 port = in.server->port;
  std::string path = normal_path(in.server->path);
  std::string query = in.query.empty() ? "" : http_escape_query(in.query);
  // The certificate is checked against the name, also when the request
  // goes to one of its numeric addresses.
  const std::string tls_name = text_or_empty(in.server->host);
  // The first target is remembered because the caller's credentials belong to it alone, while
  // scheme, host and port change with each redirect.
  const int origin_scheme = scheme;
  const std::string origin_host = host;
  const u32 origin_port = port;
  http_secret authorization, proxy_authorization;
  bool redirected = false;

  for (int redirects = 0;; ++redirects) {
    // The same check serves the caller's input on the first pass and the redirect's URL on later
    // ones, hence the two result codes.
    if ((in.op != HTTP_OP_GET && in.op != HTTP_OP_POST) || host.empty() || path.empty())
      return redirected ? HTTP_MALFORMED : HTTP_INVALID;
    // Set anew in each pass: if the last one fell back to a direct connection, the next tries the
    // proxy again.
    bool proxied = has_proxy(in.server);
    bool opened = false;
    // After a redirect the certificate has to match the new host, no longer the name the caller
    // gave.
    connection->SetTlsHost(redirected ? host : tls_name);
    int result = open_connection(connection.get(), in, scheme, host, port, &proxied, &opened);
    if (result != HTTP_OK) return result;
    // HTTPS through a proxy runs inside a CONNECT tunnel. The proxy then sees only that CONNECT,
    // so the inner head gets no absolute host and no proxy headers.
    bool tunnel = proxied && scheme == HTTP_SCHEME_HTTPS;

    http_request_head head;
    // The method comes from the operation in every pass, so a redirected POST stays a POST and
    // sends its body again.
    head.method = in.op == HTTP_OP_POST ? "POST" : "GET";
    head.scheme = scheme;
    head.port = port;
    head.path = path;
    head.query = query;
    head.host = host;
    head.content_type = in.content_type;
    head.content_length = in.body_length;
    head.connection = "Keep-Alive";
    head.authorization = authorization;
    head.extra_headers = in.extra_headers;
    if (proxied && !tunnel) {
      head.absolute_host = host;
      head.proxy_connection = "Keep-Alive";
      head.proxy_authorization = proxy_authorization;
    }

    http_reconnect_hook rebuild;
    if (tunnel) {
      // Reconnecting in a tunnel takes three steps in this order: TLS off, connect to the proxy,
      // CONNECT again. The lambda refers to this pass's variables and is called only while the
      // pass lasts.
      rebuild = [&]() {
        connection->SetTls(0);
        int reconnected = connection->Connect();
        if (reconnected != HTTP_OK) return reconnected;
        return http_connect_tunnel(connection.get(), host, port, in.cred, &proxy_authorization);
      };
      if (opened)
        result = http_connect_tunnel(connection.get(), host, port, in.cred, &proxy_authorization);
    } else {
      result = connection->SetTls(scheme == HTTP_SCHEME_HTTPS ? 1 : 0);
    }
    if (result != HTTP_OK) return result;

    http_attempt_args args;
    args.cred = in.cred;
    args.body = in.body;
    args.body_length = in.body_length;
    args.receive_buffer = in.receive_buffer;
    args.receive_size = in.receive_size;
    args.received = &out->received;
    args.mode = in.mode;
    args.reconnect = rebuild;
    // In a tunnel the proxy's challenge is dealt with during CONNECT, so one arriving from inside
    // it is not answered with proxy credentials.
    args.answer_proxy = proxied && !tunnel;
    // All three parts must match. A redirect from port 80 to port 8080 of the same host already
    // counts as another origin and gets no credentials.
    args.answer_server = scheme == origin_scheme && host == origin_host && port == origin_port;
    result = http_exchange_attempts(connection.get(), &head, answer.get(), args);
    // The exchange may have filled in these values while answering a challenge; they are kept so
    // that a streamed upload can send them at once.
    authorization = head.authorization;
    if (!tunnel && proxied) proxy_authorization = head.proxy_authorization;

    if (result == HTTP_REDIRECT) {
      if (answer->location.empty()) return HTTP_INVALID;
      http_url url;
      result = http_parse_url(answer->location, &url);
      if (result != HTTP_OK) return result;
      // A request that began under TLS must not continue in plain text. The step from HTTP up to
      // HTTPS is allowed.
      if (scheme == HTTP_SCHEME_HTTPS && url.scheme != HTTP_SCHEME_HTTPS) return HTTP_BAD_URL;
      // Ten redirects are followed: at the tenth redirects is 9 and 10 passes the test, at the
      // eleventh 11 does not.
      if (redirects + 1 > kMaxRedirects) return HTTP_MALFORMED;
      bool same_connection = proxied && !tunnel;
      scheme = url.scheme;
      host = url.host;
      port = url.port;
      path = url.path;
      // The query belonged to the old URL and the authorization to the old host. The proxy
      // authorization stays, since the proxy is the same.
      query.clear();
      authorization.clear();
      redirected = true;
      // Only a plain request through a proxy can keep its connection for another host. A direct
      // one must connect elsewhere, and a move to HTTPS needs a fresh tunnel.
      if (!same_connection || scheme == HTTP_SCHEME_HTTPS) connection->Disconnect();
      answer->clear();
      continue;
    }
    if (result != HTTP_OK) return result;
    out->connection = std::move(connection);
    out->answer = std::move(answer);
    out->scheme = scheme;
    out->host = host;
    out->port = port;
    out->path = path;
    out->proxied = proxied;
    out->authorization = authorization;
    out->proxy_authorization = proxy_authorization;
    return HTTP_OK;
  }
}

// Runs the exchange once, or once per address of the host until one works.
int run_with_addresses(exchange_input in, exchange_output *out) {
  in.host = text_or_empty(in.server->host);
  if (!in.server->try_each_address) return run_exchange(in, out);
  char name[256];
  snprintf(name, sizeof name, "%s", in.host.c_str());
  _qor_sockaddr_t_ *list = qor_sockaddr_resolve(name, 0, QOR_RESOLVE_STREAM);
  // Nothing was resolved, so there is no list to destroy.
  if (!list) return HTTP_NO_ADDRESS;
  int result = HTTP_NO_ADDRESS;
  for (_qor_sockaddr_t_ *entry = list; entry; entry = qor_sockaddr_next(entry)) {
    char numeric[128];
    // An address without a text form is skipped. If that happens to all of them, the result stays
    // HTTP_NO_ADDRESS.
    if (!qor_sockaddr_to_string(entry, numeric, sizeof numeric, nullptr)) continue;
    in.host = numeric;
    // A failed attempt may have counted bytes already, and they must not show in the next one's
    // total.
    out->received = 0;
    result = run_exchange(in, out);
    // When no address works, the caller gets the failure of the last one tried.
    if (result == HTTP_OK) break;
  }
  qor_sockaddr_destroy(list);
  return result;
}

void fill_input(exchange_input *in, int op, const http_server_info *server,
                const http_credentials *cred, const char *extra_headers, int timeout_s,
                const http_client_certificate *cert, const http_verify_callback *verify) {
  in->op = op;
  in->server = server;
  in->cred = cred;
  in->extra_headers = text_or_empty(extra_headers);
  in->timeout_s = timeout_s;
  in->cert = cert;
  in->verify = verify;
}

// The connection set-up again on an open exchange's connection, sending no
// request: the tunnel and TLS as the final target needs them.
int prepare_connection(exchange_output *ex, const http_credentials *cred) {
  CTransportSSL *connection = ex->connection.get();
  bool https = ex->scheme == HTTP_SCHEME_HTTPS;
  if (ex->proxied && https) {
    // A tunnel that is still open with TLS running can carry the next request as it is. Otherwise
    // it is rebuilt from the proxy connection up.
    if (connection->connected() && connection->tls_mode() == 1) return HTTP_OK;
    connection->SetTls(0);
    int result = connection->Connect();
    if (result != HTTP_OK) return result;
    return http_connect_tunnel(connection, ex->host, ex->port, cred, &ex->proxy_authorization);
  }
  int result = connection->SetTls(https ? 1 : 0);
  if (result != HTTP_OK) return result;
  return connection->Connect();
}

int fail(http_request *req, int result) {
  req->state = kFailed;
  return result;
}

int send_all(CTransportSSL *connection, const void *data, size_t len) {
  return connection->Write(data, len) == -1 ? HTTP_SEND_FAILED : HTTP_OK;
}

}  // namespace

int http_request_perform(int op, const http_server_info *server, const http_credentials *cred,
                         http_body_info *body, const char *extra_headers, int timeout_s,
                         const http_client_certificate *cert,
                         const http_verify_callback *verify) {
  if (!server || !body) return HTTP_INVALID;
  exchange_input in;
  fill_input(&in, op, server, cred, extra_headers, timeout_s, cert, verify);
  in.body = body->data;
  // Without data the length is ignored and the request has no body.
  in.body_length = body->data ? body->length : 0;
  if (op == HTTP_OP_POST && !body->data) in.body_length = 0;
  in.query = text_or_empty(body->query);
  in.content_type = text_or_empty(body->content_type);
  in.mode = HTTP_BODY_READ_INTO;
  in.receive_buffer = static_cast<char *>(body->receive_buffer);
  // A missing buffer counts as size 0, whatever size the caller gave.
  in.receive_size = body->receive_buffer ? body->receive_size : 0;
  exchange_output out;
  int result = run_with_addresses(in, &out);
  // receive_size goes in as the buffer's capacity and comes out as the bytes received, or 0 after
  // a failure.
  body->receive_size = result == HTTP_OK ? out.received : 0;
  return result;
}

int http_request_open(int op, const http_server_info *server, const http_credentials *cred,
                      const http_body_info *body, http_request **out, const char *extra_headers,
                      int timeout_s, const http_client_certificate *cert,
                      const http_verify_callback *verify) {
  if (!out) return HTTP_INVALID;
  *out = nullptr;
  if (!server || !body || (op != HTTP_OP_GET && op != HTTP_OP_POST)) return HTTP_INVALID;
  const u64 chunked = static_cast<u64>(-1);
  // The largest u64 asks for chunked sending and cannot be the size of data at hand.
  if (op == HTTP_OP_POST && body->data && body->length == chunked) return HTTP_INVALID;
  // A POST without data but with a length announces a body to be written later: 5 means exactly
  // five bytes, the largest u64 an unknown number. Length 0 is an ordinary empty POST.
  bool streamed = op == HTTP_OP_POST && !body->data && body->length != 0;

  exchange_input in;
  fill_input(&in, op, server, cred, extra_headers, timeout_s, cert, verify);
  in.query = text_or_empty(body->query);
  if (streamed) {
    // A first, empty POST answers the challenges and follows the redirects.
    in.extra_headers.clear();
    // The answer to the first POST is of no use to the caller and has to be out of the way before
    // the connection carries the second.
    in.mode = HTTP_BODY_DISCARD;
  } else {
    in.body = body->data;
    in.body_length = body->data ? body->length : 0;
    in.content_type = text_or_empty(body->content_type);
    in.mode = HTTP_BODY_LEAVE_UNREAD;
  }
  exchange_output ex;
  int result = run_with_addresses(in, &ex);
  if (result != HTTP_OK) return result;

  std::unique_ptr<http_request> req(new (std::nothrow) http_request());
  if (!req) return HTTP_NO_MEMORY;
  if (!streamed) {
    // From here on the handle owns both objects and http_request_close frees them. Its head stays
    // null, which is fine because only a write in kSending looks at it.
    req->connection = ex.connection.release();
    req->answer = ex.answer.release();
    req->state = kReading;
    req->cursor.connection = req->connection;
    req->cursor.answer = req->answer;
    *out = req.release();
    return HTTP_OK;
  }

  result = prepare_connection(&ex, cred);
  if (result != HTTP_OK) return result;
  std::unique_ptr<http_request_head> head(new (std::nothrow) http_request_head());
  if (!head) return HTTP_NO_MEMORY;
  // The same rule as in the exchange loop: only plain HTTP through a proxy names the full URL and
  // carries the proxy headers.
  bool absolute = ex.proxied && ex.scheme != HTTP_SCHEME_HTTPS;
  head->method = "POST";
  head->scheme = ex.scheme;
  if (absolute) {
    head->absolute_host = ex.host;
    head->proxy_connection = "Keep-Alive";
    head->proxy_authorization = ex.proxy_authorization;
  }
  head->port = ex.port;
  head->path = ex.path;
  head->host = ex.host;
  head->content_type = text_or_empty(body->content_type);
  head->content_length = body->length;
  if (body->length == chunked) head->transfer_encoding = "chunked";
  head->connection = "Keep-Alive";
  // The body comes from the caller piece by piece and cannot be sent twice, so the authorization
  // won by the first POST goes out with the head.
  head->authorization = ex.authorization;
  head->extra_headers = text_or_empty(extra_headers);
  http_secret text;
  result = http_build_request_head(*head, &text);
  if (result != HTTP_OK) return result;
  CTransportSSL *connection = ex.connection.get();
  // The head is flushed at once, so the server has it before the caller writes the first part of
  // the body.
  if (connection->Connect() != HTTP_OK ||
      connection->Write(text.text().data(), text.text().size()) == -1 ||
      connection->Flush() == -1)
    return HTTP_SEND_FAILED;
  req->connection = ex.connection.release();
  // Kept for its content_length, which limits the writes that follow.
  req->head = head.release();
  req->state = body->length == chunked ? kSendingChunks : kSending;
  *out = req.release();
  return HTTP_OK;
}

int http_request_write_body(http_request *req, const void *data, size_t len) {
  if (!req) return HTTP_INVALID;
  if (req->state == kSending) {
    if (!data && len) return fail(req, HTTP_INVALID);
    // sent never exceeds content_length, so the subtraction cannot wrap, while adding len to sent
    // could. With length 5 and 3 sent, 2 more bytes fit and 3 give HTTP_BODY_TOO_LONG.
    if (len > req->head->content_length - req->sent) return fail(req, HTTP_BODY_TOO_LONG);
    if (len && send_all(req->connection, data, len) != HTTP_OK)
      return fail(req, HTTP_SEND_FAILED);
    req->sent += len;
    // The last announced byte completes the body without a further call; the flush pushes out what
    // is still buffered.
    if (req->sent == req->head->content_length) {
      if (req->connection->Flush() == -1) return fail(req, HTTP_SEND_FAILED);
      req->state = kBodySent;
    }
    return HTTP_OK;
  }
  if (req->state == kSendingChunks) {
    // An empty chunk would end the body on the wire, so a write without data or length is taken as
    // the caller's end mark.
    if (data && len) {
      char size_line[32];
      // The size is in hexadecimal without prefix: 5 bytes give "5", 255 give "ff".
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", len);
      if (send_all(req->connection, size_line, static_cast<size_t>(n)) != HTTP_OK ||
          send_all(req->connection, data, len) != HTTP_OK ||
          send_all(req->connection, "\r\n", 2) != HTTP_OK)
        return fail(req, HTTP_SEND_FAILED);
      req->sent += len;
      return HTTP_OK;
    }
    if (send_all(req->connection, "0\r\n\r\n", 5) != HTTP_OK ||
        req->connection->Flush() == -1)
      return fail(req, HTTP_SEND_FAILED);
    req->state = kBodySent;
    return HTTP_OK;
  }
  // Writing after the body is complete, or while reading, spoils the request for good: later reads
  // are refused as well.
  return req->state == kFailed ? HTTP_INVALID : fail(req, HTTP_INVALID);
}

int http_request_read(http_request *req, char *buf, size_t size, u64 *got, int blocking) {
  if (!req) return HTTP_INVALID;
  if (got) *got = 0;
  // The first read after the upload fetches the answer's head, then goes on to the body in the
  // same call.
  if (req->state == kBodySent) {
    if (!req->answer && !(req->answer = http_response_create())) return fail(req, HTTP_NO_MEMORY);
    int result = http_read_response_head(req->connection, req->answer, blocking, &req->pending);
    // The state stays kBodySent, so the next call resumes the head with the same answer and
    // pending text.
    if (result == HTTP_NO_DATA_NOW) return result;
    if (result == HTTP_OK) result = http_status_to_result(req->answer->status);
    // A challenge or redirect at this point ends the request, since the streamed body is gone and
    // nothing here repeats it.
    if (result != HTTP_OK) return fail(req, result);
    req->state = kReading;
    req->cursor = http_body_cursor();
    req->cursor.connection = req->connection;
    req->cursor.answer = req->answer;
  }
  if (req->state != kReading) return HTTP_INVALID;
  int result = http_read_body(&req->cursor, buf, size, got, blocking);
  if (result == HTTP_END) {
    // Reading again after the end gives HTTP_INVALID, not HTTP_END a second time.
    req->state = kFinished;
    http_close_if_required(req->answer, req->connection);
    return result;
  }
  if (result != HTTP_OK && result != HTTP_NO_DATA_NOW) return fail(req, result);
  // HTTP_NO_DATA_NOW leaves the state at kReading, so a non-blocking caller can simply try again.
  return result;
}

// May be called in any state, also in the middle of a body. The handle is invalid afterwards.
int http_request_close(http_request *req) {
  if (!req) return HTTP_INVALID;
  if (req->connection) req->connection->Disconnect();
  delete req->connection;
  delete req->head;
  http_response_free(req->answer);
  free(req->pending);
  delete req;
  return HTTP_OK;
}

int http_request_state(const http_request *req) { return req ? req->state : 0; }

int http_request_get_content_type(http_request *req, char **out) {
  if (!req) return HTTP_INVALID;
  // The answer's head is known only once reading has begun; after an upload that takes a first
  // http_request_read.
  if (req->state != kReading && req->state != kFinished) return HTTP_WRONG_STATE;
  if (!req->answer) return HTTP_NO_ANSWER;
  if (req->answer->content_type.empty()) return HTTP_NO_CONTENT_TYPE;
  // With a null out the call only tells whether there is a content type.
  if (!out) return HTTP_OK;
  *out = strdup(req->answer->content_type.c_str());
  // The copy comes from strdup, so the caller owns it and releases it with free.
  return *out ? HTTP_OK : HTTP_NO_MEMORY;
}

int http_request_get_content_length(http_request *req, u64 *out) {
  if (!req || !out) return HTTP_INVALID;
  if (req->state != kReading && req->state != kFinished) return HTTP_WRONG_STATE;
  if (!req->answer) return HTTP_NO_ANSWER;
  *out = req->answer->content_length;
  return HTTP_OK;
}

int http_transport_init(unsigned flags) {
  int result = tls_library_acquire() == TLS_OK ? HTTP_OK : HTTP_NO_MEMORY;
  tls_library_set_option(flags);
  return result;
}

// Gives back the library reference taken by http_transport_init.
void http_transport_fini() { tls_library_release(); }

void transport_set_retry_flag(int on) { retry_direct.store(on != 0); }
