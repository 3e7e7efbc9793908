// Answer heads and bodies: header lines, the status mapping, the closing
// rule, and bodies of known length, chunked or ending at the peer's close.
#include "transport/http/http_response.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/http/http_result.h"

namespace {

// Turns the bytes of an HTTP connection into a parsed http_response and then hands out its body.
// http_read_response_head takes lines from http_read_line and feeds each to http_parse_header_line
// until the empty line; http_read_body then picks the body framing from the fields this filled in.
// Progress within a body lives in the caller's http_body_cursor, and an unfinished line in the
// cursor or in the caller's pending pointer, so a non-blocking call that runs dry can be repeated.
// The head must be complete before the body is read, since both share one stream.
enum HeaderRow {
  kStatusLine = 0,
  kContentLength = 2,
  kConnection = 4,
  kTransferEncoding = 6,
  kLocation = 8,
  kContentType = 17,
  kProxyConnection = 20,
  kProxyAuthenticate = 21,
  kWwwAuthenticate = 22,
  kEmptyLine = 23,
  kBypassCache = 24,
};

// HeaderRow values are indexes into this table, so an entry added or moved here must be matched
// there: "Location:" is entry 8 and kLocation is 8. Rows without an enum value are recognized and
// ignored. The last entry has no colon, so whatever follows the name also matches.
const char *const kHeaderNames[] = {
    "HTTP/",           "HOST:",
    "Content-Length:", "Content-Range:",
    "Connection:",     "Content-Encoding:",
    "Transfer-Encoding:", "Accept-Encoding:",
    "Location:",       "Content-Location:",
    "ETag:",           "If-Match:",
    "If-None-Match:",  "If-Range:",
    "X-QOR32-Mode:",   "User-Agent:",
    "Range:",          "Content-Type:",
    "DataLen:",        "Referer:",
    "Proxy-Connection:", "Proxy-Authenticate:",
    "WWW-Authenticate:", "\r\n",
    "X-Bypass-Cache",
};
// The positions in both tables are the HTTP_CODING_ and HTTP_CONNECTION_ values themselves:
// "chunked" at 1 is HTTP_CODING_CHUNKED, "Close" at 1 is HTTP_CONNECTION_CLOSE.
const char *const kCodings[] = {"identity", "chunked"};
const char *const kConnectionTokens[] = {"Keep-Alive", "Close"};

// Row of the first entry that is a case-insensitive prefix of text, or -1.
template <size_t N>
int lookup(const char *const (&table)[N], const char *text) {
  // Only the entry's own length is compared, so text after it does not matter: "close, TE" gives
  // row 1 of kConnectionTokens.
  for (size_t i = 0; i < N; ++i)
    if (strncasecmp(text, table[i], strlen(table[i])) == 0) return static_cast<int>(i);
  return -1;
}

u32 token(int row) { return row < 0 ? HTTP_TOKEN_NONE : static_cast<u32>(row); }

// A decimal number that fits 64 bits, with nothing after it.
bool parse_decimal(const char *text, u64 *out) {
  // strtoull would accept leading blanks and a sign, and would wrap "-1" to a huge value, so the
  // first character has to be a digit.
  if (*text < '0' || *text > '9') return false;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old ERANGE
  // must be cleared first.
  errno = 0;
  char *end;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  *out = value;
  return true;
}

// A chunk-size line: hexadecimal digits, optionally followed by extensions.
bool parse_chunk_size(const char *text, u64 *out) {
  u64 value = 0;
  const char *p = text;
  for (; *p; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else break;
    // Checked before the shift, which would otherwise push the top four bits out. Sixteen digits
    // fit, and leading zeros cost nothing. "1a" gives 1, then 1 * 16 + 10 = 26.
    if (value > (UINT64_MAX >> 4)) return false;
    value = value << 4 | static_cast<u64>(digit);
  }
  // At least one digit is needed, and what follows must be the end, a semicolon or a blank: "1a;x"
  // passes, "1ag" and ";x" do not.
  if (p == text || (*p && *p != ';' && *p != ' ' && *p != '\t')) return false;
  *out = value;
  return true;
}

// "%d.%d %d" with each number in range.
bool parse_status_line(const char *text, http_response *answer) {
  // The text starts after "HTTP/", so "1.1 200 OK" yields 1, 1 and 200. Whatever follows the
  // status number is not looked at. The answer is written only after every check has passed.
  char *end;
  long major = strtol(text, &end, 10);
  if (end == text || *end != '.') return false;
  const char *p = end + 1;
  long minor = strtol(p, &end, 10);
  if (end == p || (*end != ' ' && *end != '\t')) return false;
  p = end;
  long status = strtol(p, &end, 10);
  if (end == p || major < 0 || major > 99 || minor < 0 || minor > 99 || status < 0 ||
      status > 999)
    return false;
  answer->major = static_cast<int>(major);
  answer->minor = static_cast<int>(minor);
  answer->status = static_cast<u32>(status);
  return true;
}

void strip_line_end(char *text) {
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = '\0';
}

// These answers end with their head even when a Content-Length is given, as a 304 may do; waiting
// for that body would hang or eat the next answer.
bool answer_has_no_body(u32 status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

int read_raw(CTransportSSL *connection, char *buf, size_t size, u64 *got, int blocking) {
  return blocking ? connection->Read(buf, size, got) : connection->ReadSome(buf, size, got);
}

// The next line of a chunked body without its line end, in *line.
int read_chunk_line(http_body_cursor *cursor, std::string *line, int blocking, bool *bare) {
  char *text = nullptr;
  // http_read_line continues a heap string that it may free or replace, so the saved part is
  // handed over as a malloc copy. It is cleared here and stored again only if the line is still
  // unfinished.
  if (!cursor->partial_line.empty() && !(text = strdup(cursor->partial_line.c_str())))
    return HTTP_NO_MEMORY;
  cursor->partial_line.clear();
  int result = http_read_line(cursor->connection, &text, blocking);
  if (result == HTTP_NO_DATA_NOW && text) cursor->partial_line = text;
  if (result != HTTP_OK) {
    free(text);
    // Only "no data now" and "malformed" keep their meaning for the caller; other failures become
    // HTTP_RECEIVE_FAILED.
    return result == HTTP_NO_DATA_NOW || result == HTTP_MALFORMED ? result : HTTP_RECEIVE_FAILED;
  }
  *bare = strcmp(text, "\r\n") == 0;
  strip_line_end(text);
  *line = text;
  free(text);
  return HTTP_OK;
}

// A limit of -1 means a line is due, any other value that a chunk is open. For
// "5\r\nhello\r\n0\r\n\r\n" the limit becomes 5 and the call returns "hello"; the next call takes
// the line end after the data, resets the limit, reads "0" and then the bare line that gives
// HTTP_END. State changes only after a successful read, so HTTP_NO_DATA_NOW leaves the cursor
// ready to resume.
int read_chunked(http_body_cursor *cursor, char *buf, size_t size, u64 *got, int blocking) {
  CTransportSSL *connection = cursor->connection;
  for (;;) {
    if (cursor->limit == static_cast<u64>(-1)) {
      std::string line;
      bool bare = false;
      int result = read_chunk_line(cursor, &line, blocking, &bare);
      if (result != HTTP_OK) return result;
      // After the zero chunk, lines are trailer headers, dropped up to the bare one. They must be
      // consumed for the connection to stand at the next answer.
      if (cursor->last_chunk) {
        if (bare) return HTTP_END;
        continue;  // a trailer header
      }
      u64 size_of_chunk;
      if (!parse_chunk_size(line.c_str(), &size_of_chunk)) return HTTP_MALFORMED;
      cursor->limit = size_of_chunk;
      cursor->consumed = 0;
      cursor->last_chunk = size_of_chunk == 0;
      if (cursor->last_chunk) {
        // Back to -1, so the next pass reads a line instead of looking for chunk data.
        cursor->limit = static_cast<u64>(-1);
        continue;
      }
    }
    if (cursor->consumed < cursor->limit) {
      u64 left = cursor->limit - cursor->consumed;
      // Never asks for more than the chunk has left, since the bytes behind it are framing and not
      // body.
      int result = read_raw(connection, buf, left < size ? left : size, got, blocking);
      if (result == HTTP_END) return HTTP_EARLY_CLOSE;
      if (result != HTTP_OK) return result;
      cursor->consumed += *got;
      return HTTP_OK;
    }
    std::string line;
    bool bare = false;
    int result = read_chunk_line(cursor, &line, blocking, &bare);
    if (result != HTTP_OK) return result;
    // Data not followed by a bare line end means that the chunk size and the stream disagree.
    if (!bare) return HTTP_MALFORMED;
    cursor->limit = static_cast<u64>(-1);
  }
}

}  // namespace

// Gives null when memory is short. The object is released with http_response_free, which accepts
// null.
http_response *http_response_create() { return new (std::nothrow) http_response(); }

void http_response_free(http_response *answer) { delete answer; }

// Listed codes get their own result and the rest fall to their hundred: 206 gives
// HTTP_STATUS_CLIENT, 304 HTTP_STATUS_OTHER, 410 HTTP_STATUS_CLIENT, 504 HTTP_SERVER_ERROR. 404 is
// listed because it departs from the other 4xx codes, and 201 because it is handled like a
// redirect.
int http_status_to_result(u32 status) {
  if (status < 200) return HTTP_STATUS_OTHER;
  switch (status) {
    case 200: case 203: case 204: case 205: return HTTP_OK;
    case 201: case 301: case 302: case 307: return HTTP_REDIRECT;
    case 305: return HTTP_USE_PROXY;
    case 401: return HTTP_SERVER_AUTH;
    case 403: return HTTP_FORBIDDEN;
    case 404: return HTTP_STATUS_OTHER;
    case 405: return HTTP_METHOD_NOT_ALLOWED;
    case 407: return HTTP_PROXY_AUTH;
    case 502: return HTTP_BAD_GATEWAY;
    case 503: return HTTP_UNAVAILABLE;
    default: break;
  }
  if (status < 300) return HTTP_STATUS_CLIENT;
  if (status < 400) return HTTP_STATUS_OTHER;
  if (status < 500) return HTTP_STATUS_CLIENT;
  return HTTP_SERVER_ERROR;
}

// Changes the line in place by cutting its line end, and copies what it keeps, so the caller may
// free the line afterwards. Unknown headers are accepted and ignored.
int http_parse_header_line(char *line, http_response *answer) {
  int row = lookup(kHeaderNames, line);
  if (row < 0) return HTTP_OK;
  if (row == kEmptyLine) {
    if (strcmp(line, "\r\n") == 0) answer->headers_complete = true;
    return HTTP_OK;
  }
  char *value = line + strlen(kHeaderNames[row]);
  while (*value == ' ' || *value == '\t') ++value;
  strip_line_end(value);
  switch (row) {
    case kStatusLine:
      return parse_status_line(value, answer) ? HTTP_OK : HTTP_MALFORMED;
    case kContentLength:
      return parse_decimal(value, &answer->content_length) ? HTTP_OK : HTTP_MALFORMED;
    case kConnection:
      // The first recognized value stays. An unrecognized one leaves HTTP_TOKEN_NONE, so a later
      // header of the same name can still set it.
      if (answer->connection == HTTP_TOKEN_NONE) answer->connection = token(lookup(kConnectionTokens, value));
      return HTTP_OK;
    case kProxyConnection:
      if (answer->proxy_connection == HTTP_TOKEN_NONE)
        answer->proxy_connection = token(lookup(kConnectionTokens, value));
      return HTTP_OK;
    case kTransferEncoding:
      if (answer->transfer_coding == HTTP_TOKEN_NONE) answer->transfer_coding = token(lookup(kCodings, value));
      return HTTP_OK;
    case kLocation:
      answer->location = value;
      return HTTP_OK;
    case kContentType:
      answer->content_type = value;
      return HTTP_OK;
    case kProxyAuthenticate:
    case kWwwAuthenticate: {
      auto &values = row == kProxyAuthenticate ? answer->proxy_authenticate : answer->www_authenticate;
      // Bounds the list for each of the two headers separately; the seventeenth challenge makes
      // the head malformed.
      if (values.size() >= kHttpMaxChallenges) return HTTP_MALFORMED;
      values.push_back(value);
      return HTTP_OK;
    }
    case kBypassCache:
      answer->bypass_cache = true;
      return HTTP_OK;
    default:
      return HTTP_OK;
  }
}

// On HTTP_OK the caller owns *line and releases it with free. On entry *line is null or the start
// of a line from an earlier non-blocking call. A failed blocking read frees that start and leaves
// *line null.
int http_read_line(CTransport *connection, char **line, int blocking) {
  if (!connection || !line) return HTTP_INVALID;
  if (blocking) {
    // A line begun by an earlier non-blocking read is completed.
    char *begun = *line;
    *line = nullptr;
    char *rest = connection->ReadLine();
    if (!rest) {
      free(begun);
      return connection->line_too_long() ? HTTP_MALFORMED : HTTP_RECEIVE_FAILED;
    }
    if (!begun) {
      *line = rest;
      return HTTP_OK;
    }
    std::string whole = std::string(begun) + rest;
    free(begun);
    free(rest);
    // ReadLine saw only the second part, so the length limit has to be applied again to the joined
    // line.
    if (whole.size() >= kHttpMaxLine) return HTTP_MALFORMED;
    *line = strdup(whole.c_str());
    return *line ? HTTP_OK : HTTP_NO_MEMORY;
  }
  return connection->ReadLinePartial(line);
}

int http_read_response_head(CTransportSSL *connection, http_response *answer, int blocking,
                            char **pending) {
  if (!connection || !answer || !pending) return HTTP_INVALID;
  // A non-blocking caller comes back with a half-filled answer, so clearing it there would lose
  // the lines already parsed.
  if (blocking) answer->clear();
  while (!answer->headers_complete) {
    int result = http_read_line(connection, pending, blocking);
    if (result == HTTP_NO_DATA_NOW) return result;
    if (result != HTTP_OK) {
      free(*pending);
      *pending = nullptr;
      if (result != HTTP_MALFORMED) return HTTP_EARLY_CLOSE;
      connection->Disconnect();
      return result;
    }
    char *line = *pending;
    *pending = nullptr;
    // Counts ignored headers too, with their line ends, so a peer cannot send headers forever. A
    // head of exactly 65536 bytes is accepted, one more byte is not.
    answer->head_bytes += strlen(line);
    int parsed = answer->head_bytes > kHttpMaxHead ? HTTP_MALFORMED : http_parse_header_line(line, answer);
    free(line);
    if (parsed != HTTP_OK) {
      // After a bad head it is unknown where the next answer starts, so the connection cannot be
      // used again.
      connection->Disconnect();
      return parsed;
    }
    // Clearing also resets headers_complete and head_bytes, so the loop goes on and the real
    // answer gets the full size allowance.
    if (answer->headers_complete && answer->status == 100) answer->clear();
  }
  return HTTP_OK;
}

// HTTP/1.0 and older are closed even if they announce Keep-Alive. Later versions stay open unless
// one of the two connection headers says Close.
void http_close_if_required(const http_response *answer, CTransport *connection) {
  if (answer->major <= 0 || (answer->major == 1 && answer->minor <= 0) ||
      answer->connection == HTTP_CONNECTION_CLOSE || answer->proxy_connection == HTTP_CONNECTION_CLOSE)
    connection->Disconnect();
}

// The framing is chosen in a fixed order: a status without a body, then chunked, then a known
// length, then reading until the peer closes. Chunked therefore wins when a Content-Length is
// present as well.
int http_read_body(http_body_cursor *cursor, char *buf, size_t size, u64 *got, int blocking) {
  if (!cursor || !cursor->connection || !cursor->answer || !buf || size == 0 || !got)
    return HTTP_INVALID;
  *got = 0;
  const http_response *answer = cursor->answer;
  if (answer_has_no_body(answer->status)) return HTTP_END;
  if (answer->transfer_coding == HTTP_CODING_CHUNKED) return read_chunked(cursor, buf, size, got, blocking);
  if (answer->content_length != static_cast<u64>(-1)) {
    // With a length of 10, 8 consumed and room for 4, only 2 bytes are asked for. A close before
    // the count is reached is HTTP_EARLY_CLOSE.
    u64 left = answer->content_length - cursor->consumed;
    if (left == 0) return HTTP_END;
    int result = read_raw(cursor->connection, buf, left < size ? left : size, got, blocking);
    if (result == HTTP_END) return HTTP_EARLY_CLOSE;
    if (result == HTTP_OK) cursor->consumed += *got;
    return result;
  }
  // With neither chunks nor a length, the peer's close is the regular end, so HTTP_END passes
  // through unchanged.
  int result = read_raw(cursor->connection, buf, size, got, blocking);
  if (result == HTTP_OK) cursor->consumed += *got;
  return result;
}

// Reads the body away so that the connection stands at the next answer. The cursor is new and
// counts from zero, so no part of the body may have been read before.
int http_drain_body(CTransportSSL *connection, http_response *answer) {
  if (!answer->headers_complete) return HTTP_OK;
  http_body_cursor cursor;
  cursor.connection = connection;
  cursor.answer = answer;
  char buf[1024];
  for (;;) {
    u64 got = 0;
    int result = http_read_body(&cursor, buf, sizeof buf, &got, 1);
    if (result == HTTP_END) return HTTP_OK;
    if (result != HTTP_OK) return result;
  }
}

// Stops at a full buffer or at the end of the body and answers HTTP_OK for both, so *got equal to
// size does not show whether more follows. After an error *got still holds the bytes stored so
// far.
int http_read_body_into(CTransportSSL *connection, http_response *answer, char *buf,
                        size_t size, u64 *got) {
  if (!buf || size == 0 || !got) return HTTP_INVALID;
  *got = 0;
  http_body_cursor cursor;
  cursor.connection = connection;
  cursor.answer = answer;
  while (*got < size) {
    u64 n = 0;
    int result = http_read_body(&cursor, buf + *got, size - *got, &n, 1);
    if (result == HTTP_END) break;
    if (result != HTTP_OK) return result;
    *got += n;
  }
  return HTTP_OK;
}
