// Answers to server and proxy challenges: Basic, and Digest with the qop
// values auth and auth-int and the algorithms MD5 and MD5-sess. Each answer
// is appended to the request head, which is then sent at most twice more.
#include <strings.h>
#include <sys/random.h>

#include <cstdio>
#include <string>

#include "platform/base64.h"
#include "transport/crypto/md5.h"
#include "transport/http/http_client_internal.h"

namespace {

// An answer text holding a credential, wiped when it goes.
struct WipedText {
  char text[kXferHeadSize];
  WipedText() { text[0] = '\0'; }
  // The destructor wipes on every return path. explicit_bzero is used because a plain memset on
  // memory about to go away may be optimised out.
  ~WipedText() { explicit_bzero(text, sizeof text); }
};

// Also returned when no answer can be built, for instance without a user name, so the caller sees
// the same result as for refused credentials.
int auth_failure(bool proxy) { return proxy ? XFER_PROXY_AUTH : XFER_SERVER_AUTH; }

// The digest of fields joined with ':'.
bool digest_joined(std::initializer_list<const char *> fields, char *out) {
  std::string joined;
  bool first = true;
  for (const char *field : fields) {
    if (!first) joined += ':';
    joined += field;
    first = false;
  }
  // out needs 33 bytes: 32 digits and the terminator.
  int ok = md5_hex_lower(joined.data(), joined.size(), out, 33);
  explicit_bzero(&joined[0], joined.size());
  return ok == 1;
}

}  // namespace

int md5_hex_lower(const void *data, size_t len, char *out, size_t out_size) {
  if (!out || out_size <= 32) return 0;
  md5_context ctx;
  u8 digest[MD5_DIGEST_SIZE];
  if (MD5Init(&ctx) != 0) return 0;
  MD5Update(&ctx, data, len);
  if (MD5Final16(&ctx, digest) != 0) return 0;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof digest; ++i) {
    // High half first, so the byte 0x5a becomes "5a". The lower case matters, because RetryDigest
    // hashes these digits again as text.
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  out[32] = '\0';
  // The context can still hold input bytes, and the input may contain a password.
  explicit_bzero(&ctx, sizeof ctx);
  return 1;
}

// A non-null str starts a scan and resets the state; null continues from st->next. Tokens are cut
// by writing NULs into the caller's text, so that text must be writable and outlive the tokens.
char *strtok_quoted(char *str, const char *delims, char quote, tok_state *st) {
  if (!st || !delims) return nullptr;
  if (str) {
    st->next = str;
    st->in_quote = 0;
  }
  char *p = st->next;
  if (!p) return nullptr;
  // Two modes follow from this. With the quote among the delimiters, realm="a, b" yields realm and
  // then a, b without quotes; otherwise the quotes stay in the token and only protect the
  // delimiters between them. A quote of '\0' turns quoting off.
  const bool quote_delimits = quote != '\0' && strchr(delims, quote) != nullptr;
  // The test of *p has to come first: strchr also finds the terminator, and the scan would run
  // past the end.
  while (*p && strchr(delims, *p)) {
    // Stops right behind the opening quote, so leading blanks inside a quoted value are kept and
    // "" gives an empty token instead of null.
    if (quote_delimits && *p == quote) {
      st->in_quote = 1;
      ++p;
      break;
    }
    ++p;
  }
  if (!*p) {
    st->next = p;
    return nullptr;
  }
  char *token = p;
  for (; *p; ++p) {
    if (quote != '\0' && *p == quote) {
      if (quote_delimits && st->in_quote) {
        st->in_quote = 0;
        *p++ = '\0';
        st->next = p;
        return token;
      }
      // The quote remains part of the token here and only flips the state.
      st->in_quote ^= 1;
      continue;
    }
    if (!st->in_quote && strchr(delims, *p)) {
      *p++ = '\0';
      st->next = p;
      return token;
    }
  }
  st->next = p;
  return token;
}

int CHttpTransport::SendAgain(bool proxy, char *head, const char *body, size_t body_len,
                              http_answer_info *info, int *keep_alive, char *etag,
                              bool head_only, const Target &target) {
  int result = XFER_CONNECTION_LOST;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a lost connection is dropped before the second attempt; after another failure, such as
    // XFER_SERVER_ERROR, it is kept.
    if (attempt > 0 && result == XFER_CONNECTION_LOST) Disconnect();
    result = proxy ? SendAndReadHead(head, body, body_len, info, keep_alive, etag, true)
                   : ConnectAndSend(head, body, body_len, info, keep_alive, etag, true, head_only,
                                    target);
    // These codes are settled answers that the same head would only get again; a repeated
    // challenge means the credentials were refused. Other results get one more attempt, and the
    // second result is returned whatever it is.
    switch (result) {
      case XFER_OK:
      case XFER_SERVER_AUTH:
      case XFER_PROXY_AUTH:
      case XFER_FORBIDDEN:
      case XFER_UNEXPECTED_STATUS:
      case XFER_NOT_MODIFIED:
      case XFER_CLIENT_STATUS:
      case XFER_REDIRECT:
      case XFER_BAD_REQUEST:
      case XFER_MALFORMED:
        return result;
      default:
        break;
    }
  }
  return result;
}

// Encodes user:password in base64 and adds the header to the caller's head in place. User "ab"
// with a null password gives "ab:", sent as YWI6.
int CHttpTransport::RetryBasic(bool proxy, char *head, const char *body, size_t body_len,
                               http_answer_info *info, int *keep_alive, char *etag,
                               bool head_only, const Target &target) {
  const char *user = proxy ? target.proxy_user : target.user;
  const char *password = proxy ? target.proxy_password : target.password;
  if (!user || !*user) return auth_failure(proxy);
  if (xfer_has_control_or_quote(user)) return auth_failure(proxy);
  WipedText pair, encoded, line;
  int n = snprintf(pair.text, sizeof pair.text, "%s:%s", user, password ? password : "");
  // snprintf returns the full length even when it cuts, so an overlong pair is refused, not sent
  // shortened.
  if (n < 0 || static_cast<size_t>(n) >= 1024) return auth_failure(proxy);
  size_t out_len = 0;
  // Base64 turns 3 bytes into 4 characters, so a room of 512 takes at most 384 bytes of
  // user:password, which is tighter than the check above.
  if (Base64Encode(pair.text, static_cast<size_t>(n), encoded.text, 512, &out_len) != 1)
    return auth_failure(proxy);
  snprintf(line.text, sizeof line.text, "%s: Basic %s\r\n",
           proxy ? "Proxy-Authorization" : "Authorization", encoded.text);
  if (!xfer_append(head, line.text)) return XFER_BAD_REQUEST;
  return SendAgain(proxy, head, body, body_len, info, keep_alive, etag, head_only, target);
}

int CHttpTransport::RetryDigest(bool proxy, char *head, const char *body, size_t body_len,
                                http_answer_info *info, int *keep_alive, char *etag,
                                bool head_only, const Target &target) {
  const char *user = proxy ? target.proxy_user : target.user;
  const char *password = proxy ? target.proxy_password : target.password;
  // The user name is placed between quotes in the header, so a quote or a line break in it would
  // end the value or the line.
  if (!user || !*user || xfer_has_control_or_quote(user)) return auth_failure(proxy);
  if (!password) password = "";

  // Works on a copy because strtok_quoted writes into its text.
  std::string params(info->challenge);
  // The has_ flags tell an absent field from an empty one: opaque="" is still echoed, a missing
  // opaque is not.
  std::string algorithm, realm, nonce, opaque, qop;
  bool has_algorithm = false, has_qop = false, has_realm = false, has_nonce = false,
       has_opaque = false;
  tok_state items{};
  // Splits twice: first at commas outside quotes into items, then each item into its name and
  // unquoted value. The comma in realm="a, b" therefore does not break the item.
  for (char *item = strtok_quoted(&params[0], ",", '"', &items); item;
       item = strtok_quoted(nullptr, ",", '"', &items)) {
    tok_state words{};
    char *name = strtok_quoted(item, " =\"", '"', &words);
    if (!name) continue;
    char *value = strtok_quoted(nullptr, " =\"", '"', &words);
    std::string text = value ? value : "";
    if (strcasecmp(name, "algorithm") == 0) {
      algorithm = text, has_algorithm = true;
    } else if (strcasecmp(name, "realm") == 0) {
      realm = text, has_realm = true;
    } else if (strcasecmp(name, "nonce") == 0) {
      nonce = text, has_nonce = true;
    } else if (strcasecmp(name, "opaque") == 0) {
      opaque = text, has_opaque = true;
    } else if (strcasecmp(name, "qop") == 0) {
      has_qop = true;
      std::string first;
      // "auth" wins wherever it stands in the list, otherwise the first entry is taken:
      // "auth-int,auth" selects auth, "auth-int" alone selects auth-int.
      qop.clear();
      tok_state tokens{};
      for (char *t = strtok_quoted(&text[0], ", ", '\0', &tokens); t;
           t = strtok_quoted(nullptr, ", ", '\0', &tokens)) {
        if (first.empty()) first = t;
        if (strcmp(t, "auth") == 0) qop = "auth";
      }
      if (qop.empty()) qop = first;
    }
  }
  // Both values go into the hashes, so no response can be computed without them.
  if (!has_nonce || !has_realm) return auth_failure(proxy);
  // What the server sent is echoed inside quotes: nothing may end them.
  for (const std::string *field : {&realm, &nonce, &opaque, &qop, &algorithm})
    if (xfer_has_control_or_quote(field->c_str())) return auth_failure(proxy);

  u64 random_bits = 0;
  // A failed or short read gives up instead of using a cnonce that is not random.
  if (getrandom(&random_bits, sizeof random_bits, 0) != sizeof random_bits)
    return auth_failure(proxy);
  // 64 bits take at most 16 hexadecimal digits, 17 bytes with the terminator.
  char cnonce[20];
  snprintf(cnonce, sizeof cnonce, "%llx", static_cast<unsigned long long>(random_bits));

  char ha1[33] = "", ha2[33] = "", response[33] = "";
  // A challenge without an algorithm means MD5.
  if (!has_algorithm || strcasecmp(algorithm.c_str(), "MD5") == 0) {
    if (!digest_joined({user, realm.c_str(), password}, ha1)) return auth_failure(proxy);
  } else if (strcasecmp(algorithm.c_str(), "MD5-sess") == 0) {
    char inner[33];
    if (!digest_joined({user, realm.c_str(), password}, inner) ||
        !digest_joined({inner, nonce.c_str(), cnonce}, ha1))
      return auth_failure(proxy);
    explicit_bzero(inner, sizeof inner);
  }
  std::string method, uri;
  {
    // Method and URI are taken from the head itself, so the hash covers exactly what is sent: "GET
    // /a/b HTTP/1.1" gives GET and /a/b.
    const char *line_end = strstr(head, "\r\n");
    std::string first_line(head, line_end ? static_cast<size_t>(line_end - head) : strlen(head));
    size_t space = first_line.find(' ');
    if (space == std::string::npos) return auth_failure(proxy);
    method = first_line.substr(0, space);
    size_t uri_end = first_line.find(' ', space + 1);
    uri = first_line.substr(space + 1, uri_end == std::string::npos ? std::string::npos
                                                                    : uri_end - space - 1);
  }
  if (!has_qop || qop == "auth") {
    if (!digest_joined({method.c_str(), uri.c_str()}, ha2)) return auth_failure(proxy);
  } else if (qop == "auth-int") {
    // Heads are sent without a body here: the digest of the empty body.
    if (!digest_joined({method.c_str(), uri.c_str(), "d41d8cd98f00b204e9800998ecf8427e"}, ha2))
      return auth_failure(proxy);
  }
  if (!has_qop) {
    if (!digest_joined({ha1, nonce.c_str(), ha2}, response)) return auth_failure(proxy);
  } else if (qop == "auth" || qop == "auth-int") {
    // The count, cnonce and qop hashed here must equal those written to the header below, since
    // the server recomputes the response from them.
    if (!digest_joined({ha1, nonce.c_str(), "00000001", cnonce, qop.c_str(), ha2}, response))
      return auth_failure(proxy);
  }
  // HA1 is enough to compute answers for this realm without the password, so it is wiped once the
  // response exists.
  explicit_bzero(ha1, sizeof ha1);

  WipedText line;
  std::string text = std::string(proxy ? "Proxy-Authorization" : "Authorization") +
                     ": Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                     nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\"";
  // qop and nc go without quotes, unlike the other values.
  if (has_qop) text += ", qop=" + qop + ", nc=00000001, cnonce=\"" + cnonce + "\"";
  if (has_opaque) text += ", opaque=\"" + opaque + "\"";
  text += "\r\n";
  // Strictly less, because the copy includes the terminator.
  bool fits = text.size() < sizeof line.text;
  if (fits) memcpy(line.text, text.c_str(), text.size() + 1);
  explicit_bzero(&text[0], text.size());
  if (!fits || !xfer_append(head, line.text)) return XFER_BAD_REQUEST;
  return SendAgain(proxy, head, body, body_len, info, keep_alive, etag, head_only, target);
}
