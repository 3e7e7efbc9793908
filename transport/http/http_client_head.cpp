// Sending a request head and reading the answer head one byte at a time:
// the status rules, the headers the client acts on, the connection rules,
// the CONNECT tunnel, the body helpers that keep a connection usable, and
// the low-speed window every read of an exchange is held to.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base64.h"
#include "platform/qor_time.h"
#include "transport/http/http_client_internal.h"

namespace {

// Seconds allowed for each send, and the most a single read may wait. ReceiveWatched shortens a
// read's wait further when the low-speed window or the deadline ends sooner.
constexpr int kTimeout = 60;

// The answer's content types that a request with a body expects.
const char *const kExpectedTypes[] = {"application/x-unknown", "text/plain", "application/xml",
                                      "text/xml", "text/html"};

// A whole unsigned decimal number that fits max.
bool parse_decimal(const char *text, u64 max, u64 *out) {
  while (*text == ' ' || *text == '\t') ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  u64 value = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    u64 digit = static_cast<u64>(*text - '0');
    // Tests before multiplying, so value never passes max. With max 4294967295 and value
    // 429496729, a next digit of 5 is accepted, while 6 gives (max - 6) / 10 = 428496728 at most
    // one step lower than value's bound and is refused.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  while (*text == ' ' || *text == '\t') ++text;
  // Trailing text such as "12abc" or "1, 2" fails the whole number, and *out is left untouched.
  if (*text != '\0') return false;
  *out = value;
  return true;
}

std::string upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The value after "name:" with blanks around it removed.
std::string header_value(const char *line) {
  const char *colon = strchr(line, ':');
  // A line without a colon yields an empty value, the same as a header with nothing after its
  // colon.
  if (!colon) return "";
  const char *start = colon + 1;
  while (*start == ' ' || *start == '\t') ++start;
  std::string value(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

u32 scheme_of(const std::string &word) {
  if (strcasecmp(word.c_str(), "Basic") == 0) return XFER_AUTH_BASIC;
  if (strcasecmp(word.c_str(), "NTLM") == 0) return XFER_AUTH_NTLM;
  if (strcasecmp(word.c_str(), "Digest") == 0) return XFER_AUTH_DIGEST;
  return XFER_AUTH_OTHER;
}

void record_challenge(const std::string &value, http_answer_info *info) {
  // An NTLM or Digest challenge already recorded is kept, so a Basic line after it cannot displace
  // it. A Basic challenge recorded first does give way to a later Digest one.
  if (info->challenge_scheme == XFER_AUTH_NTLM || info->challenge_scheme == XFER_AUTH_DIGEST)
    return;
  // Splits the scheme from its parameters: Digest realm="x" gives the word Digest and the
  // challenge text realm="x". A scheme standing alone leaves the challenge text empty.
  size_t end = value.find_first_of(" \t");
  std::string word = value.substr(0, end);
  std::string rest = end == std::string::npos ? "" : value.substr(end);
  size_t start = rest.find_first_not_of(" \t");
  rest = start == std::string::npos ? "" : rest.substr(start);
  info->challenge_scheme = scheme_of(word);
  snprintf(info->challenge, sizeof info->challenge, "%s", rest.c_str());
}

}  // namespace

// The protocol remains the caller's object and has to outlive the transport, which works through
// this pointer for every exchange.
CHttpTransport::CHttpTransport(IProtocol *protocol, bool tls) : protocol_(protocol), tls_(tls) {}

CHttpTransport::~CHttpTransport() = default;

// connected_host_ and connected_port_ are left as they were, which lets SendAndReadHead reconnect
// to the same place.
void CHttpTransport::Disconnect() { protocol_->Disconnect(); }

int CHttpTransport::ConnectTo(const char *host, u32 port) {
  // SendAndReadHead passes connected_host_ itself when it reconnects. Copying a buffer onto itself
  // with snprintf is undefined, hence the pointer comparison.
  if (host != connected_host_) snprintf(connected_host_, sizeof connected_host_, "%s", host);
  connected_port_ = port;
  return protocol_->Connect(host, static_cast<int>(port));
}

// Called before a request head or CONNECT goes out, and again by ReceiveWatched each time a
// window's quota of bytes has arrived.
void CHttpTransport::StartLowSpeedWindow() {
  window_start_ms_ = qor_clock_ms();
  window_bytes_ = 0;
}

// Receives at most size bytes while holding the exchange to its minimum rate and its deadline.
// Both limits are reported as -1, like a failed read, so ReadLine and the body loops treat a
// stalled peer as a lost connection. With raw set the bytes come through ReceiveRaw, as
// ConnectTunnel needs for the proxy's answer.
ssize_t CHttpTransport::ReceiveWatched(void *buf, size_t size, bool raw) {
  // Measured in the protocol's seconds, which tests shorten.
  const u64 second_ms = static_cast<u64>(protocol_timeout_ms(1));
  const u64 window_ms = static_cast<u64>(protocol_timeout_ms(kXferLowSpeedSeconds));
  const u64 now = qor_clock_ms();
  const u64 elapsed = qor_clock_elapsed(window_start_ms_, now);
  // The window ran out before its quota arrived. Single bytes that each come in time do not extend
  // it, so a dripping peer is cut off here.
  if (elapsed >= window_ms) return -1;
  u64 left_ms = window_ms - elapsed;
  // A deadline of zero means none. Otherwise it can only shorten the wait, and one that has passed
  // fails before the protocol is touched.
  if (deadline_ms_ != 0) {
    if (now >= deadline_ms_) return -1;
    if (deadline_ms_ - now < left_ms) left_ms = deadline_ms_ - now;
  }
  // Rounds up to whole protocol seconds, so that a short remainder does not become a zero
  // time-out: with 20 ms seconds, 50 ms left gives (50 + 19) / 20 = 3.
  const u64 left_s = (left_ms + second_ms - 1) / second_ms;
  const int timeout = left_s < static_cast<u64>(kTimeout) ? static_cast<int>(left_s) : kTimeout;
  const ssize_t n = raw ? protocol_->ReceiveRaw(buf, size, timeout)
                        : protocol_->Receive(buf, size, timeout);
  if (n <= 0) return n;
  window_bytes_ += static_cast<u64>(n);
  // A whole window's worth arrived: the rate held, and a new window starts.
  if (window_bytes_ >= kXferLowSpeedBytesPerSecond * kXferLowSpeedSeconds) StartLowSpeedWindow();
  return n;
}

// Reads one line and strips its line end, so an empty string marks the end of a head. The buffer
// must hold kXferMaxLine + 2 characters. *head_bytes is added to, not reset: passing the same
// counter for each line bounds the whole head by kXferMaxHead. Reading single bytes leaves
// whatever follows the line, such as the body, unread.
int CHttpTransport::ReadLine(char *line, size_t *head_bytes) {
  size_t len = 0;
  for (;;) {
    char c;
    if (ReceiveWatched(&c, 1) != 1) return XFER_CONNECTION_LOST;
    if (++*head_bytes > kXferMaxHead) return XFER_MALFORMED;
    if (c == '\n') break;
    if (len >= kXferMaxLine + 1) return XFER_MALFORMED;  // room for a CR before the LF
    line[len++] = c;
  }
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) --len;
  // The loop lets in one character more than the limit for the sake of a CR. If that extra
  // character was not a CR, the line is too long after all.
  if (len > kXferMaxLine) return XFER_MALFORMED;
  line[len] = '\0';
  return XFER_OK;
}

// Sends one request and reads the answer's head, leaving the body on the connection. The head
// comes without its closing blank line, which is added here. A body with a zero body_len is taken
// as text and sent together with the head; one with a length goes out in a second send.
int CHttpTransport::SendAndReadHead(const char *head, const char *body, size_t body_len,
                                    http_answer_info *info, int *keep_alive, char *etag,
                                    bool keep_open) {
  *keep_alive = 0;
  memset(info, 0, sizeof *info);
  StartLowSpeedWindow();
  // The head may carry credentials: one buffer, sized once, wiped after.
  const size_t body_text = body && body_len == 0 ? strlen(body) : 0;
  std::string text;
  text.reserve(strlen(head) + 2 + body_text);
  text.append(head).append("\r\n");
  if (body_text) text.append(body, body_text);
  int result = XFER_OK;
  // The connection may have been closed after an earlier answer, so it is reopened to the host and
  // port last used.
  if (!protocol_->IsConnected()) result = ConnectTo(connected_host_, connected_port_);
  if (result == XFER_OK &&
      protocol_->Send(text.data(), text.size(), kTimeout) != static_cast<ssize_t>(text.size()))
    result = XFER_CONNECT_FAILED;
  // Wiped before either send's outcome is acted on, so the failure path leaves no credentials
  // behind. The added line end guarantees that text is not empty.
  explicit_bzero(&text[0], text.size());
  if (result == XFER_OK && body && body_len > 0 &&
      protocol_->Send(body, body_len, kTimeout) != static_cast<ssize_t>(body_len))
    result = XFER_CONNECT_FAILED;
  if (result != XFER_OK) {
    Disconnect();
    return result;
  }

  char line[kXferMaxLine + 2];
  size_t head_bytes = 0;
  bool first = true;
  const bool has_body = body != nullptr;
  for (;;) {
    int read = ReadLine(line, &head_bytes);
    if (read == XFER_MALFORMED) {
      Disconnect();
      return XFER_MALFORMED;
    }
    if (read != XFER_OK) {
      // If the connection ends inside the head, a result already set by the status, such as
      // XFER_SERVER_AUTH for 401, is kept. Only an otherwise good answer becomes a lost
      // connection.
      if (result == XFER_OK) {
        Disconnect();
        result = XFER_CONNECTION_LOST;
      }
      break;
    }
    if (first) {
      first = false;
      int major, minor, status;
      if (sscanf(line, "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
        Disconnect();
        return XFER_MALFORMED;
      }
      // Stored before the status is judged, because Download looks for 416 here after the request
      // has failed with XFER_CLIENT_STATUS.
      info->status = status;
      int stop = 0;
      // Statuses that end the exchange without reading further headers. 301, 302, 304, 401 and 407
      // get past this, since their headers or their own result codes still matter: 303 and 307
      // stop here, 304 does not.
      if (status < 200 || status == 300 || (status >= 303 && status < 400 && status != 304) ||
          status == 404)
        stop = XFER_UNEXPECTED_STATUS;
      else if (status == 403)
        stop = XFER_FORBIDDEN;
      else if (status >= 400 && status < 500 && status != 401 && status != 407)
        stop = XFER_CLIENT_STATUS;
      else if (status >= 500)
        stop = XFER_SERVER_ERROR;
      if (stop) {
        Disconnect();
        return stop;
      }
      if (status == 401) result = XFER_SERVER_AUTH;
      if (status == 407) result = XFER_PROXY_AUTH;
      // A redirect without a target is not a file.
      if (status == 301 || status == 302) result = XFER_UNEXPECTED_STATUS;
      if (status == 304) result = XFER_NOT_MODIFIED;
      continue;
    }
    if (line[0] == '\0') break;

    if (has_body && info->status == 200 && *keep_alive == 0 &&
        strncasecmp(line, "Content-Type:", 13) == 0) {
      std::string type = header_value(line);
      type = type.substr(0, type.find_first_of(" \t"));
      bool expected = false;
      for (const char *known : kExpectedTypes) expected |= strcasecmp(type.c_str(), known) == 0;
      if (!expected) {
        // An error page of the mirror's form names a wrong user or password.
        bool login_error = false;
        // Reads on through the remaining headers and the page until ReadLine fails. head_bytes
        // keeps counting, so head and page together stay within kXferMaxHead.
        while (ReadLine(line, &head_bytes) == XFER_OK) {
          if (strcmp(line, "<h3>Error: User does not exist !</h3>") == 0 ||
              strcmp(line, "<h3>Error: Password incorrect !</h3>") == 0)
            login_error = true;
        }
        Disconnect();
        if (!login_error) return XFER_CLIENT_STATUS;
        info->status = 490;
        return XFER_SERVER_AUTH;
      }
    }
    if (strncmp(line, "ETag: ", 6) == 0 && etag) {
      std::string value = header_value(line);
      value = value.substr(0, value.find_first_of(" \t"));
      // The caller's etag buffer must hold 64 bytes. A longer value is dropped, not cut, because a
      // shortened validator would no longer match the server's.
      if (value.size() <= 63) snprintf(etag, 64, "%s", value.c_str());
    }
    const char *colon = strchr(line, ':');
    if (!colon) continue;
    std::string name = upper(std::string(line, static_cast<size_t>(colon - line)));
    std::string value = header_value(line);
    if (name == "TRANSFER-ENCODING") {
      if (upper(value) == "CHUNKED") info->chunked = 1;
    } else if (name == "CONNECTION" || name == "PROXY-CONNECTION") {
      // *keep_alive started at zero, so an answer without either header counts as one that closes,
      // whatever its HTTP version.
      if (upper(value) != "CLOSE") *keep_alive = 1;
    } else if (name == "CONTENT-LENGTH") {
      u64 length;
      // content_length is 32 bits wide, so a larger or non-decimal length is refused here before
      // the cast could cut it.
      if (!parse_decimal(value.c_str(), 0xffffffffu, &length)) {
        Disconnect();
        return XFER_MALFORMED;
      }
      info->content_length = static_cast<u32>(length);
      info->has_content_length = 1;
    } else if (name == "CONTENT-RANGE") {
      unsigned long long start;
      char unit[8];
      if (sscanf(value.c_str(), "%7s %llu-", unit, &start) == 2 && strcmp(unit, "bytes") == 0) {
        info->has_content_range = 1;
        info->range_start = start;
      }
    } else if (name == "LAST-MODIFIED") {
      if (value.size() < sizeof info->last_modified)
        snprintf(info->last_modified, sizeof info->last_modified, "%s", value.c_str());
    } else if ((name == "PROXY-AUTHENTICATE" && info->status == 407) ||
               (name == "WWW-AUTHENTICATE" && info->status == 401)) {
      record_challenge(value, info);
    } else if (info->status == 200 && strncmp(line, "X-Bypass-Cache", 14) == 0) {
      info->bypass_cache = 1;
    } else if (name == "LOCATION" && (info->status == 301 || info->status == 302)) {
      // An unusable target ends the request; it is neither cut to fit nor passed on.
      if (value.empty() || value.size() >= sizeof info->location ||
          xfer_has_blank_or_control(value.c_str())) {
        Disconnect();
        return XFER_BAD_REQUEST;
      }
      snprintf(info->location, sizeof info->location, "%s", value.c_str());
      result = XFER_REDIRECT;
    }
  }
  // A closing connection stays open only for a good answer whose body the caller still wants to
  // read.
  if (*keep_alive == 0 && (result != XFER_OK || !keep_open)) Disconnect();
  return result;
}

// Reuses the connection if it already leads to the target, otherwise opens one, and answers a
// proxy's Basic or Digest challenge with a retry. Other schemes leave XFER_PROXY_AUTH as the
// result.
int CHttpTransport::ConnectAndSend(char *head, const char *body, size_t body_len,
                                   http_answer_info *info, int *keep_alive, char *etag,
                                   bool keep_open, bool head_only, const Target &target) {
  if (protocol_->IsConnected() && (strcasecmp(target.connect_host, connected_host_) != 0 ||
                                   target.connect_port != connected_port_))
    Disconnect();
  protocol_->SetPeerName(target.server_name);
  if (!protocol_->IsConnected()) {
    int result = tls_ && target.proxied ? ConnectTunnel(target)
                                        : ConnectTo(target.connect_host, target.connect_port);
    if (result != XFER_OK) return result;
  }
  int result = SendAndReadHead(head, body, body_len, info, keep_alive, etag, keep_open);
  if (result == XFER_PROXY_AUTH && target.proxy_user && *target.proxy_user) {
    if (!protocol_->IsConnected()) {
      int again = ConnectTo(target.connect_host, target.connect_port);
      // The connection survived the 407, so its page must be read off first, or its bytes would be
      // taken for the next answer's head. A head_only request has no page to pass over. A chunked
      // page is not read; the connection is replaced.
      if (again != XFER_OK) return again;
    } else if (keep_open && !head_only &&
               ((info->has_content_length && SkipBody(info->content_length) != XFER_OK) ||
                (!info->has_content_length && info->chunked))) {
      // The page could not be passed over: a new connection is clean.
      Disconnect();
      int again = ConnectTo(target.connect_host, target.connect_port);
      if (again != XFER_OK) return again;
    }
    if (info->challenge_scheme == XFER_AUTH_BASIC)
      result = RetryBasic(true, head, body, body_len, info, keep_alive, etag, head_only, target);
    else if (info->challenge_scheme == XFER_AUTH_DIGEST)
      result = RetryDigest(true, head, body, body_len, info, keep_alive, etag, head_only, target);
  }
  if (*keep_alive == 0 && (result != XFER_OK || !keep_open)) Disconnect();
  return result;
}

// Opens a connection to the proxy and asks it to reach the server. The exchange uses the raw send
// and receive calls, and on XFER_OK the connection is left open for the request; the failures
// after connecting close it.
int CHttpTransport::ConnectTunnel(const Target &target) {
  if (protocol_->IsConnected()) Disconnect();
  protocol_->SetPeerName(target.server_name);
  int result = ConnectTo(target.connect_host, target.connect_port);
  if (result != XFER_OK) return result;
  StartLowSpeedWindow();
  char authority[300];
  // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 443
  // becomes [::1]:443.
  snprintf(authority, sizeof authority, "%s%s%s:%u", strchr(target.server_name, ':') ? "[" : "",
           target.server_name, strchr(target.server_name, ':') ? "]" : "", target.server_port);
  std::string text = std::string("CONNECT ") + authority + " HTTP/1.1\r\nHost: " + authority +
                     "\r\n";
  if (target.proxy_user && *target.proxy_user && target.proxy_password &&
      *target.proxy_password) {
    if (xfer_has_control_or_quote(target.proxy_user)) {
      Disconnect();
      return XFER_PROXY_AUTH;
    }
    std::string pair = std::string(target.proxy_user) + ":" + target.proxy_password;
    // Base64 turns 3 bytes into 4 characters, and the extra 8 cover padding and a terminator: a
    // 10-byte pair gets 13 + 8 = 21 bytes for its 16 characters.
    std::string encoded(pair.size() * 4 / 3 + 8, '\0');
    size_t out_len = 0;
    int coded = Base64Encode(pair.data(), pair.size(), &encoded[0], encoded.size(), &out_len);
    explicit_bzero(&pair[0], pair.size());
    static const char kField[] = "Proxy-Authorization: Basic ";
    if (coded == 1) {
      // Appended in place, with room for the end of the head: passing
      // copies and growth would leave the encoded credentials behind in
      // freed memory.
      text.reserve(text.size() + sizeof kField + out_len + 4);
      text.append(kField).append(encoded, 0, out_len - 1).append("\r\n");
    }
    explicit_bzero(&encoded[0], encoded.size());
  }
  text += "\r\n";
  ssize_t sent = protocol_->SendRaw(text.data(), text.size(), kTimeout);
  explicit_bzero(&text[0], text.size());
  if (sent != static_cast<ssize_t>(text.size())) {
    Disconnect();
    return XFER_CONNECT_FAILED;
  }
  // The proxy's answer head, read raw one byte at a time.
  std::string line;
  // Negative until the status line has been parsed, which is how the loop tells the first line
  // from the headers after it.
  int status = -1;
  size_t total = 0;
  for (;;) {
    char c;
    if (ReceiveWatched(&c, 1, true) != 1 || ++total > kXferMaxHead) {
      Disconnect();
      return XFER_PROXY_AUTH;
    }
    if (c != '\n') {
      if (line.size() > kXferMaxLine) {
        Disconnect();
        return XFER_MALFORMED;
      }
      line += c;
      continue;
    }
    if (status < 0) {
      int major, minor;
      if (sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
        Disconnect();
        return XFER_MALFORMED;
      }
    } else if (line.empty() || line == "\r") {
      // Stops exactly at the blank line, so the first bytes that come through the tunnel are left
      // for the protocol to read.
      break;
    }
    line.clear();
  }
  if (status >= 200 && status < 300) return XFER_OK;
  Disconnect();
  return status == 407 ? XFER_PROXY_AUTH : XFER_CONNECT_FAILED;
}

// Reads and discards exactly len bytes to make the connection usable for another request: 10000
// bytes are taken as at most 4096 at a time. On failure it has already disconnected.
int CHttpTransport::SkipBody(u64 len) {
  char buf[4096];
  while (len > 0) {
    size_t want = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
    ssize_t n = ReceiveWatched(buf, want);
    if (n <= 0) {
      Disconnect();
      return XFER_CONNECTION_LOST;
    }
    len -= static_cast<u64>(n);
  }
  return XFER_OK;
}

// Reads a chunk's size line into info->chunk_left; zero there ends WriteBody's loop. The bytes
// read are added to *framing_bytes even when the line is bad, so the caller's tally covers them.
int CHttpTransport::ReadChunkSize(http_answer_info *info, u64 *framing_bytes) {
  char line[kXferMaxLine + 2];
  size_t head_bytes = 0;
  int result = ReadLine(line, &head_bytes);
  *framing_bytes += head_bytes;
  if (result != XFER_OK) return result;
  // Extensions after ';' are allowed and ignored.
  char *end = strchr(line, ';');
  if (end) *end = '\0';
  char *p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isxdigit(static_cast<unsigned char>(*p))) return XFER_MALFORMED;
  u64 size = 0;
  for (; isxdigit(static_cast<unsigned char>(*p)); ++p) {
    // Another digit would shift the top four bits out of the 64-bit size, so a number too large is
    // refused before it can wrap to a small one.
    if (size >> 60) return XFER_MALFORMED;
    // Each hex digit multiplies by 16 and adds its value: "1a" gives 1, then 1 * 16 + 10 = 26.
    size = size * 16 + static_cast<u64>(isdigit(static_cast<unsigned char>(*p))
                                           ? *p - '0'
                                           : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10));
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return XFER_MALFORMED;
  info->chunk_left = size;
  // After the last chunk: its trailer's end.
  if (size != 0) return XFER_OK;
  head_bytes = 0;
  result = ReadLine(line, &head_bytes);
  *framing_bytes += head_bytes;
  return result;
}
