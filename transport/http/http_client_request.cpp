// Building the request heads and running the request passes: the HEAD
// probe and the GET, repeats for lost connections and cache bypasses,
// answers to server challenges, the conditional values of "update.ver",
// and the direct retry when the proxy fails.
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/data_store.h"
#include "platform/qor_time.h"
#include "transport/http/http_client_internal.h"

namespace {

// Turns one update request into bytes on a connection and settles what its answer means. Request
// checks the arguments and picks the route, BuildHeads writes the head texts for that route, and
// RequestPasses sends them until an answer or a spent budget ends the loop. A proxied and a direct
// try need different request lines, so the heads are rebuilt for each. The ETag of a successful
// answer stays in answer_etag_, where SaveVerValues picks it up, so that call belongs after
// Request on the same object. BuildHeads reads the stored values back for a later "update.ver"
// request.
constexpr int kMaxPasses = 10;
// Counted down before the test in RequestPasses, so 3 means two repeats: the third loss ends the
// request. The probe and the main pass draw on the same credits.
constexpr int kLostConnectionCredits = 3;

// Splits "name:port", "[address]:port" or "[address]" into the name alone
// and the port; a missing or unreadable port gives the default.
void split_host(const char *host, u32 default_port, char *name, size_t size, u32 *port) {
  *port = default_port;
  std::string text(host);
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so substr(1, 3) gives "::1" and the port
    // text starts at index 6. Without a closing bracket the rest of the text becomes the name.
    std::string inside = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
      port_text = text.substr(close + 2);
    text = inside;
  } else {
    size_t colon = text.find(':');
    // A second colon means a bare IPv6 address such as "::1", which stays whole and takes the
    // default port.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      port_text = text.substr(colon + 1);
      text = text.substr(0, colon);
    }
  }
  if (!port_text.empty()) {
    char *end = nullptr;
    unsigned long value = strtoul(port_text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535; "80x" stops strtoul early and leaves the
    // default in place.
    if (end && *end == '\0' && value > 0 && value < 65536) *port = static_cast<u32>(value);
  }
  snprintf(name, size, "%s", text.c_str());
}

// Appends name and text with every byte but the unreserved ones as %XX. The
// form holds the password: out is reserved by the caller so that it never
// moves (and leaves a copy behind) while it grows.
void form_escape(const char *text, std::string *out, const char *name) {
  static const char hex[] = "0123456789ABCDEF";
  auto put = [out](char c) {
    // Bytes past the capacity are dropped instead of growing the string. A form cut this way has
    // at least kXferHeadSize bytes, so the size check in BuildHeads refuses it.
    if (out->size() < out->capacity()) out->push_back(c);
  };
  // The field name goes in unescaped because its "&" and "=" are the form's own separators.
  for (const char *n = name; *n; ++n) put(*n);
  // Read as unsigned so that bytes from 0x80 up are valid for isalnum and index hex correctly:
  // 0x2F, the slash, gives hex[2] and hex[15], "%2F".
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
      put(static_cast<char>(*p));
    } else {
      put('%');
      put(hex[*p >> 4]);
      put(hex[*p & 15]);
    }
  }
}

// snprintf into a head buffer: false when the text does not fit.
template <typename... Args>
bool format_head(char *head, const char *format, Args... args) {
  // snprintf returns the length the full text needs, not what it wrote, so a result of
  // kXferHeadSize or more means the head was cut.
  int n = snprintf(head, kXferHeadSize, format, args...);
  return n >= 0 && static_cast<size_t>(n) < kXferHeadSize;
}

// The data store reads values as typed (quotes dropped, digits made numbers),
// so an ETag, whose quotes belong to it, is kept behind a mark.
const char kEtagMark[] = "tag:";

// The data-store keys of a server's conditional values.
std::string etag_key(const char *host) { return std::string("VerFileETAG_") + host; }
// The host is used as the caller gave it, port included, so "h:1" and "h:2" keep separate values.
std::string modified_key(const char *host) { return std::string("VerFileLastModified_") + host; }

}  // namespace

// Asks the host program for the User-Agent text. Without options or a callback, user_agent_ keeps
// the value it had.
void CHttpTransport::RefreshUserAgent(const UpdateOptions *opt) {
  if (!opt || !opt->callback) return;
  UpdateUserAgent record{};
  record.mirror = opt->mirror && opt->mirror->enabled ? 1 : 0;
  opt->callback(UPDATE_KIND_USER_AGENT, &record, opt->host_data);
  // The callback may fill the whole array, so the end is set here before the text is read as a
  // string.
  record.text[sizeof record.text - 1] = '\0';
  snprintf(user_agent_, sizeof user_agent_, "%s", record.text);
}

// Tries the proxy first if one is set, then the server directly if fallback is allowed. keep_alive
// is both input and output: it picks the header value, and the passes may change it. Bad input is
// refused before a connection is touched, with a result that tells a bad user name from a bad
// address.
int CHttpTransport::Request(int op, const char *host, const char *path, const char *file,
                            bool conditional, const UpdateOptions *opt, http_answer_info *info,
                            int *keep_alive, const char *body, size_t body_len, u64 range_from,
                            u64 range_to, const char *if_range) {
  if (abort_) return XFER_ABORTED;
  if (!host || !path || !file || !opt || !info || !keep_alive) return XFER_BAD_REQUEST;
  if (op < XFER_OP_GET || op > XFER_OP_BINARY) return XFER_UNKNOWN_OPERATION;
  if (!*host || xfer_has_blank_or_control(host) || xfer_has_blank_or_control(path) ||
      xfer_has_blank_or_control(file))
    return XFER_BAD_REQUEST;
  // The user name is written into a header line, so a control character or quote in it counts as a
  // failed login and not as a malformed request.
  if (opt->user[0] && xfer_has_control_or_quote(opt->user)) return XFER_SERVER_AUTH;
  const bool proxy_on = opt->proxy_enabled && opt->proxy_host[0];
  if (proxy_on && opt->proxy_user[0] && xfer_has_control_or_quote(opt->proxy_user))
    return XFER_PROXY_AUTH;
  if (proxy_on && xfer_has_blank_or_control(opt->proxy_host)) return XFER_BAD_REQUEST;

  Target target{};
  // server keeps the host text with its port, while server_name and server_port hold the parts
  // needed to connect.
  snprintf(target.server, sizeof target.server, "%s", host);
  split_host(host, tls_ ? 443 : 80, target.server_name, sizeof target.server_name,
             &target.server_port);
  target.user = opt->user;
  target.password = opt->password;
  const int initial_keep_alive = *keep_alive;
  int result = XFER_CONNECT_FAILED;
  // Starts at 1 without a proxy, giving a single direct round. With a proxy, round 0 is proxied
  // and round 1 is the fallback.
  for (int direct = proxy_on ? 0 : 1; direct < 2; ++direct) {
    target.proxied = !direct;
    if (target.proxied) {
      snprintf(target.connect_host, sizeof target.connect_host, "%s", opt->proxy_host);
      target.connect_port = opt->proxy_port;
      target.proxy_user = opt->proxy_user;
      target.proxy_password = opt->proxy_password;
    } else {
      snprintf(target.connect_host, sizeof target.connect_host, "%s", target.server_name);
      target.connect_port = target.server_port;
      target.proxy_user = "";
      target.proxy_password = "";
    }
    *keep_alive = initial_keep_alive;
    Heads heads;
    result = BuildHeads(op, target, opt, &heads, conditional, host, path, file, *keep_alive != 0,
                        body, body_len, range_from, range_to, if_range);
    if (result == XFER_OK && tls_ && target.proxied) {
      // The tunnel has to be opened on a fresh connection, so one left from an earlier request is
      // dropped first.
      if (protocol_->IsConnected()) Disconnect();
      result = ConnectTunnel(target);
    }
    if (result == XFER_OK)
      result = RequestPasses(op, target, opt, &heads, info, keep_alive, body, body_len);
    if (abort_) return XFER_ABORTED;
    // A 5xx counts as a proxy failure because a proxy reports an unreachable server that way; the
    // same status from the server itself also leads to the direct try. A refused proxy login does
    // not.
    const bool proxy_failure = result == XFER_CONNECT_FAILED || result == XFER_SERVER_ERROR ||
                               result == 8458 || result == PROTOCOL_NO_ADDRESS;
    if (!target.proxied || !opt->proxy_fallback || !proxy_failure) break;
    // Without this the direct round could go out on the connection that still leads to the proxy.
    Disconnect();
  }
  return result;
}

// Writes the head texts without the blank line that ends a head, so that lines such as an
// authorization can still be appended. Returns XFER_BAD_REQUEST when a text does not fit or a
// value would break the head.
int CHttpTransport::BuildHeads(int op, const Target &target, const UpdateOptions *opt,
                               Heads *heads, bool conditional, const char *host, const char *path,
                               const char *file, bool keep_alive, const char *body,
                               size_t body_len, u64 range_from, u64 range_to,
                               const char *if_range) {
  std::string saved_etag, saved_modified;
  if (strcmp(file, "update.ver") == 0) {
    DataStore *store = DataStoreOpen(opt->data_dir);
    if (store) {
      char value[65 + sizeof kEtagMark];
      // A stored value without the mark is ignored, since the store may have changed its quotes.
      if (DataStoreGetString(store, etag_key(host).c_str(), value, sizeof value) &&
          strncmp(value, kEtagMark, strlen(kEtagMark)) == 0)
        saved_etag = value + strlen(kEtagMark);
      if (DataStoreGetString(store, modified_key(host).c_str(), value, 65))
        saved_modified = value;
      DataStoreClose(store);
    }
    // Saved values go back into a head: nothing in them may change its shape.
    if (xfer_has_control(saved_modified.c_str())) saved_modified.clear();
    if (xfer_has_control(saved_etag.c_str())) saved_etag.clear();
  }
  // Must run before the heads are formatted, because they copy user_agent_. The control check
  // below covers text that came from the callback.
  RefreshUserAgent(opt);
  if (xfer_has_control(user_agent_)) return XFER_BAD_REQUEST;

  const char *prefix = target.proxied ? "http://" : "";
  const char *proxied_host = target.proxied ? host : "";
  // Under TLS the proxy sees just the tunnel, so the header is addressed to the server.
  const char *connection_name = target.proxied && !tls_ ? "Proxy-Connection" : "Connection";
  const char *connection_value = keep_alive ? "Keep-Alive" : "close";

  if (op == XFER_OP_GET) {
    if (!format_head(heads->main,
                     "GET %s%s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "%s: %s\r\nX-QOR32-Mode: passive\r\n",
                     prefix, proxied_host, path, file, user_agent_, host, connection_name,
                     connection_value) ||
        !format_head(heads->probe,
                     "HEAD %s%s%s%s HTTP/1.1\r\nAccept: */*\r\nUser-Agent: %s\r\nHost: %s\r\n"
                     "%s: %s\r\nX-QOR32-Mode: passive\r\nPragma: no-cache\r\n"
                     "Cache-Control: no-cache, no-store\r\n",
                     prefix, proxied_host, path, file, user_agent_, host, connection_name,
                     connection_value))
      return XFER_BAD_REQUEST;
    std::string extra;
    if (opt->user[0]) extra += std::string("X-ZORV-UpdateID: ") + opt->user + "\r\n";
    // Saved values are sent on direct requests alone; both strings are empty for files other than
    // "update.ver".
    if (conditional && !target.proxied) {
      if (!saved_modified.empty()) extra += "If-Modified-Since: " + saved_modified + "\r\n";
      if (!saved_etag.empty()) extra += "If-None-Match: " + saved_etag + "\r\n";
    }
    if (!xfer_append(heads->main, extra.c_str()) || !xfer_append(heads->probe, extra.c_str()))
      return XFER_BAD_REQUEST;
    // An offset of 0 means the whole file, and then if_range is ignored too. The range goes to the
    // main head, not to the probe. With range_from 4 and range_to 0 the line is "Range: bytes=4-".
    if (range_from != 0) {
      char range[80];
      if (range_to != 0)
        snprintf(range, sizeof range, "Range: bytes=%llu-%llu\r\n",
                 static_cast<unsigned long long>(range_from),
                 static_cast<unsigned long long>(range_to));
      else
        snprintf(range, sizeof range, "Range: bytes=%llu-\r\n",
                 static_cast<unsigned long long>(range_from));
      if (!xfer_append(heads->main, range)) return XFER_BAD_REQUEST;
      // A stored value goes back into the head: nothing in it may change
      // the head's shape.
      if (if_range && *if_range) {
        if (xfer_has_control(if_range)) return XFER_BAD_REQUEST;
        const std::string line = std::string("If-Range: ") + if_range + "\r\n";
        if (!xfer_append(heads->main, line.c_str())) return XFER_BAD_REQUEST;
      }
    }
    return XFER_OK;
  }
  if (op == XFER_OP_MIRROR_FORM) {
    // The form carries the password: built and dropped in wiped memory.
    std::string form;
    form.reserve(kXferHeadSize);
    form_escape(path, &form, "file=");
    form_escape(file, &form, "");
    // The path is sent twice: "/d/" and "f.zup" give "file=%2Fd%2Ff.zup&dir=%2Fd%2F".
    form_escape(path, &form, "&dir=");
    form_escape(opt->user, &form, "&username=");
    form_escape(opt->password, &form, "&password=");
    // Room for the tail in the form's buffer (so it does not move) and in
    // the head buffer it is sent from.
    static const char kTail[] = "&B1=Download";
    // sizeof kTail includes the terminating zero, so a form that passes also fits the probe buffer
    // with its end.
    bool ok = form.size() + sizeof kTail <= kXferHeadSize;
    if (ok) form.append(kTail);
    ok = ok && format_head(heads->main,
                           "POST %s%s/cgi-bin/download.cgi?%s%s HTTP/1.1\r\nAccept: */*\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "User-Agent: Bryl Update (Windows; U; 32bit)\r\nHost: %s\r\n"
                           "Content-Length: %d\r\n%s: %s\r\nX-QOR32-Mode: passive\r\n"
                           "Pragma: no-cache\r\nCache-Control: no-cache\r\n",
                           prefix, proxied_host, path, file, host,
                           static_cast<int>(form.size()), connection_name, connection_value);
    // This operation sends no probe, so the buffer is free to carry the body; the extra byte is
    // the terminator.
    if (ok) memcpy(heads->probe, form.c_str(), form.size() + 1);
    // explicit_bzero is used because the compiler may drop a plain memset on a string about to be
    // destroyed.
    explicit_bzero(&form[0], form.size());
    return ok ? XFER_OK : XFER_BAD_REQUEST;
  }
  const bool binary = op == XFER_OP_BINARY;
  // A binary body may contain zero bytes and needs its given length; a text body is measured, and
  // a null one counts as 0.
  const unsigned long long length = binary ? body_len : (body ? strlen(body) : 0);
  if (!format_head(heads->main,
                   "POST %s%s%s%s HTTP/1.1\r\nAccept: */*\r\nContent-Type: %s\r\n"
                   "User-Agent: %s\r\nHost: %s\r\nContent-Length: %llu\r\n"
                   "X-QOR32-Mode: passive\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                   "%s: %s\r\n",
                   prefix, proxied_host, path, file,
                   binary ? "application/octet-stream" : "application/x-www-form-urlencoded",
                   user_agent_, host, length, connection_name, connection_value))
    return XFER_BAD_REQUEST;
  return XFER_OK;
}

// Repeats one exchange until its result is final. For a GET the probe goes first, and success
// there switches to the main head. Other results, such as a redirect or "not modified", leave the
// loop at once and reach the caller unchanged.
int CHttpTransport::RequestPasses(int op, const Target &target, const UpdateOptions *opt,
                                  Heads *heads, http_answer_info *info, int *keep_alive,
                                  const char *body, size_t body_len) {
  // The mirror form's body is the text kept in the probe buffer.
  const char *send_body =
      op == XFER_OP_MIRROR_FORM ? heads->probe : (op == XFER_OP_GET ? nullptr : body);
  const size_t send_len = op == XFER_OP_BINARY ? body_len : 0;
  bool probe = op == XFER_OP_GET;
  int credits = kLostConnectionCredits;
  int result = XFER_CONNECTION_LOST;
  char etag[64];
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // Cleared for each pass so that the probe's ETag cannot be taken for that of the main answer.
    etag[0] = '\0';
    char *head = probe ? heads->probe : heads->main;
    result = ConnectAndSend(head, probe ? nullptr : send_body, send_len, info, keep_alive, etag,
                            !probe, probe, target);
    if (abort_) break;
    // The refused page is read off so that the connection can carry the answer to the challenge.
    // An answer to HEAD has no body, hence the test for probe.
    if (!probe && result == XFER_SERVER_AUTH && protocol_->IsConnected()) {
      // A page of unknown length would be read as the next answer.
      if (info->has_content_length)
        SkipBody(info->content_length);
      else if (info->chunked)
        Disconnect();
    }
    if (result == XFER_CONNECTION_LOST) {
      Disconnect();
      if (--credits > 0) continue;
      break;
    }
    if (info->bypass_cache) {
      // A main pass leaves its body unread: only a new connection is clean.
      if (!*keep_alive || !probe) Disconnect();
      continue;
    }
    if (result == XFER_SERVER_AUTH && opt->user[0] && info->status != 490) {
      // The retry sends the main head even when the probe was challenged, so a challenged GET
      // takes two requests: the HEAD, then the GET with its authorization.
      if (info->challenge_scheme == XFER_AUTH_BASIC)
        result = RetryBasic(false, heads->main, send_body, send_len, info, keep_alive, etag,
                            false, target);
      else if (info->challenge_scheme == XFER_AUTH_DIGEST)
        result = RetryDigest(false, heads->main, send_body, send_len, info, keep_alive, etag,
                             false, target);
      break;
    }
    if (probe && result == XFER_OK) {
      probe = false;
      --pass;  // the probe does not count against the repeats
      continue;
    }
    break;
  }
  // Emptied on failure, so an ETag from an earlier request on this object cannot be saved by
  // mistake.
  snprintf(answer_etag_, sizeof answer_etag_, "%s", result == XFER_OK ? etag : "");
  return abort_ ? XFER_ABORTED : result;
}

// Stores the values for the next conditional request. Call it once the body is complete: values
// saved earlier would make the server answer "not modified" for a file that never arrived.
void CHttpTransport::SaveVerValues(const UpdateOptions *opt, const char *host,
                                   const http_answer_info *info) {
  DataStore *store = DataStoreOpen(opt->data_dir);
  if (!store) return;
  std::string modified = info->last_modified;
  // Without a Last-Modified from the server, the present time in the HTTP date form takes its
  // place.
  if (modified.empty()) {
    char now[64];
    qor_strftime(now, sizeof now, "%a, %d %b %Y %H:%M:%S GMT", time(nullptr), 1);
    modified = now;
  }
  // A missing ETag removes the old one; otherwise it would be sent next time beside a date from a
  // newer answer.
  if (answer_etag_[0])
    DataStorePutString(store, etag_key(host).c_str(),
                       (kEtagMark + std::string(answer_etag_)).c_str());
  else
    DataStoreRemove(store, etag_key(host).c_str());
  DataStorePutString(store, modified_key(host).c_str(), modified.c_str());
  DataStoreClose(store);
}
