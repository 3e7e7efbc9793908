// Request attempts: sending a head and body, reading the answer, answering
// Basic challenges once, repeating cache-bypass answers; CONNECT tunnels and
// redirect URLs.
#include "transport/http/http_exchange.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/base64.h"

namespace {

// Carries one request through as many sends as it takes to get a final answer.
// http_exchange_attempts loops over send, read and judge, putting credentials into the caller's
// head when challenged, so they stay there for later requests. http_connect_tunnel runs that same
// loop for its CONNECT and then turns TLS on, while http_exchange_head_only is a shorter loop that
// answers no challenges. Before a connection is used again the old body is drained, or its bytes
// would be read as the next answer.
constexpr int kMaxBypassAnswers = 10;

// The index of a match becomes url->scheme and is compared with HTTP_SCHEME_HTTPS, so the order
// must agree with the scheme constants.
const char *const kUrlSchemes[] = {"http://", "https://"};

// "Basic " and the encoded "user:password" when a challenge offers Basic.
int basic_credentials(const std::vector<std::string> &challenges, const char *user,
                      const char *password, int refusal, http_secret *value) {
  bool basic = false;
  for (const std::string &challenge : challenges)
    if (strncasecmp(challenge.c_str(), "BASIC", 5) == 0) basic = true;
  if (!basic) return refusal;
  http_secret plain;
  std::string joined;
  size_t user_len = user ? strlen(user) : 0, password_len = password ? strlen(password) : 0;
  // Reserving the full length, 9 for "user" and "pass", keeps the appends from moving the string
  // and leaving an unwiped copy of the password behind.
  joined.reserve(user_len + password_len + 1);
  joined.append(user ? user : "").append(":").append(password ? password : "");
  plain.assign(joined);
  // Writing through a volatile pointer keeps the compiler from dropping the wipe of a string that
  // is not read again.
  volatile char *p = &joined[0];
  for (size_t i = 0; i < joined.size(); ++i) p[i] = 0;
  size_t need = 0;
  // The first call only asks for the size. "user:pass" encodes to 12 characters, so the value ends
  // up 18 long with "Basic "; the resize below cuts at the terminator, whether or not need counted
  // it.
  Base64Encode(plain.text().data(), plain.text().size(), nullptr, 0, &need);
  std::string encoded(need + 6, '\0');
  memcpy(&encoded[0], "Basic ", 6);
  size_t written = 0;
  if (!Base64Encode(plain.text().data(), plain.text().size(), &encoded[6], need, &written)) {
    value->clear();
    return refusal;
  }
  encoded.resize(6 + strlen(encoded.c_str() + 6));
  value->assign(encoded);
  volatile char *q = &encoded[0];
  for (size_t i = 0; i < encoded.size(); ++i) q[i] = 0;
  return HTTP_OK;
}

// A closed connection is reopened by the hook if there is one; otherwise Connect is called, even
// when the connection is already open. A failure of either is reported as HTTP_SEND_FAILED.
// Without flush the head may stay buffered so that a body can follow it.
int send_head(CTransportSSL *connection, const http_request_head &head, bool flush,
              const http_reconnect_hook &reconnect) {
  http_secret text;
  int result = http_build_request_head(head, &text);
  if (result != HTTP_OK) return result;
  if (!connection->connected() && reconnect) {
    if (reconnect() != HTTP_OK) return HTTP_SEND_FAILED;
  } else if (connection->Connect() != HTTP_OK) {
    return HTTP_SEND_FAILED;
  }
  if (connection->Write(text.text().data(), text.text().size()) == -1) return HTTP_SEND_FAILED;
  if (flush && connection->Flush() == -1) return HTTP_SEND_FAILED;
  return HTTP_OK;
}

bool has_control_or_space(const std::string &text) {
  // Unsigned matters: as negative chars, bytes from 0x80 up would count as control characters.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// attempt_limit counts answered challenges, with -1 for no limit; cache-bypass repeats have their
// own count. Even without a limit the loop ends, because each kind of challenge is answered once
// at most.
int http_exchange_attempts(CTransportSSL *connection, http_request_head *head,
                           http_response *answer, const http_attempt_args &args) {
  bool is_get = head->method == "GET";
  if (is_get && args.body && args.body_length) return HTTP_INVALID;
  if (head->method == "POST" && !head->query.empty()) return HTTP_INVALID;
  if (is_get) head->content_length = static_cast<u64>(-1);
  bool proxy_sent = false, server_sent = false;
  int bypass_answers = 0;
  for (int attempt = 0; args.attempt_limit == -1 || attempt < args.attempt_limit;) {
    int result = send_head(connection, *head, false, args.reconnect);
    if (result != HTTP_OK) return result;
    if (args.body && args.body_length &&
        connection->Write(args.body, args.body_length) == -1)
      return HTTP_SEND_FAILED;
    if (connection->Flush() == -1) return HTTP_SEND_FAILED;
    char *pending = nullptr;
    result = http_read_response_head(connection, answer, 1, &pending);
    free(pending);
    if (result != HTTP_OK) return result;
    result = http_status_to_result(answer->status);
    bool proxy_challenge = result == HTTP_PROXY_AUTH;
    if (proxy_challenge || result == HTTP_SERVER_AUTH) {
      // A reference, so setting sent below marks the right kind. A 407 followed by a 401 can
      // therefore both be answered in one call.
      bool &sent = proxy_challenge ? proxy_sent : server_sent;
      bool allowed = proxy_challenge ? args.answer_proxy : args.answer_server;
      if (sent || !allowed) {
        http_drain_body(connection, answer);
        http_close_if_required(answer, connection);
        return result;
      }
      http_drain_body(connection, answer);
      http_close_if_required(answer, connection);
      if (args.reconnect && !connection->connected()) {
        // Reconnecting here passes the hook's own error on; left to send_head, it would turn into
        // HTTP_SEND_FAILED.
        int hook = args.reconnect();
        if (hook != HTTP_OK) return hook;
      }
      const http_credentials empty{};
      // Without credentials, user and password count as empty and a lone ":" is encoded.
      const http_credentials &cred = args.cred ? *args.cred : empty;
      int built = proxy_challenge
                      ? basic_credentials(answer->proxy_authenticate, cred.proxy_user,
                                          cred.proxy_password, result, &head->proxy_authorization)
                      : basic_credentials(answer->www_authenticate, cred.user, cred.password,
                                          result, &head->authorization);
      if (built != HTTP_OK) return built;
      sent = true;
      ++attempt;
      continue;
    }
    if (result != HTTP_OK) {
      http_drain_body(connection, answer);
      http_close_if_required(answer, connection);
      return result;
    }
    int body_result = HTTP_OK;
    if (!answer->bypass_cache && args.mode == HTTP_BODY_READ_INTO) {
      u64 got = 0;
      body_result = http_read_body_into(connection, answer, args.receive_buffer,
                                        args.receive_size, &got);
      if (args.received) *args.received = got;
    } else if (!answer->bypass_cache && args.mode == HTTP_BODY_LEAVE_UNREAD) {
      // Returns before http_close_if_required, since the unread body, or the tunnel, still needs
      // the connection.
      return HTTP_OK;
    } else {
      body_result = http_drain_body(connection, answer);
    }
    http_close_if_required(answer, connection);
    if (!answer->bypass_cache) return body_result;
    // Nine marked answers and then a normal one still succeed; the tenth marked one gives up.
    if (++bypass_answers >= kMaxBypassAnswers) return HTTP_BYPASS_LIMIT;
  }
  return HTTP_OK;
}

// The bypass mark is looked at whatever the status is, so a marked error answer is repeated too,
// whereas http_exchange_attempts returns an error status at once.
int http_exchange_head_only(CTransportSSL *connection, http_request_head *head,
                            http_response *answer) {
  for (int answers = 0; answers < kMaxBypassAnswers; ++answers) {
    int result = send_head(connection, *head, true, nullptr);
    if (result != HTTP_OK) return result;
    char *pending = nullptr;
    result = http_read_response_head(connection, answer, 1, &pending);
    free(pending);
    if (result != HTTP_OK) return result;
    http_drain_body(connection, answer);
    http_close_if_required(answer, connection);
    result = http_status_to_result(answer->status);
    if (!answer->bypass_cache) return result;
  }
  return HTTP_BYPASS_LIMIT;
}

int http_connect_tunnel(CTransportSSL *connection, const std::string &host, u32 port,
                        const http_credentials *cred, http_secret *proxy_authorization) {
  // CONNECT itself goes to the proxy in clear text; TLS starts only once the proxy has agreed.
  connection->SetTls(0);
  http_request_head head;
  head.method = "CONNECT";
  head.scheme = HTTP_SCHEME_NONE;
  head.absolute_host = host;
  head.port = port;
  head.host = host;
  head.content_length = 0;
  head.proxy_connection = "Keep-Alive";
  // Starts from the credential the caller already holds and is copied back afterwards, even on
  // failure, so a later tunnel can send it without waiting for another 407.
  head.proxy_authorization = *proxy_authorization;
  http_response answer;
  http_attempt_args args;
  args.cred = cred;
  args.mode = HTTP_BODY_LEAVE_UNREAD;
  args.answer_proxy = true;
  int result = http_exchange_attempts(connection, &head, &answer, args);
  *proxy_authorization = head.proxy_authorization;
  if (result != HTTP_OK) return result;
  return connection->SetTls(1);
}

int http_parse_url(const std::string &text, http_url *url) {
  std::string normal = text;
  for (char &c : normal)
    if (c == '\\') c = '/';
  // This also stops a CR or LF in a Location from starting a new header line in the next request.
  if (has_control_or_space(normal)) return HTTP_MALFORMED;
  int scheme = -1;
  for (int i = 0; i < 2; ++i)
    if (strncasecmp(normal.c_str(), kUrlSchemes[i], strlen(kUrlSchemes[i])) == 0) scheme = i;
  if (scheme < 0) return HTTP_BAD_URL;
  std::string rest = normal.substr(strlen(kUrlSchemes[scheme]));
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url->path = slash == std::string::npos ? "/" : rest.substr(slash);
  url->scheme = scheme;
  url->port = scheme == HTTP_SCHEME_HTTPS ? 443 : 80;
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    char *end = nullptr;
    unsigned long port = strtoul(digits.c_str(), &end, 10);
    // strtoul would accept a sign or leading blanks, hence the test of the first character. "8x"
    // fails at the x, and a number too big for the type comes back as its maximum, which is over
    // 65535.
    if (digits.empty() || *end != '\0' || digits[0] < '0' || digits[0] > '9' || port > 65535)
      return HTTP_MALFORMED;
    url->port = static_cast<u32>(port);
    authority.resize(colon);
  }
  if (authority.empty()) return HTTP_BAD_URL;
  url->host = authority;
  return HTTP_OK;
}
