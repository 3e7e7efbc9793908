// The answer side of the HTTP engine: reading and parsing answer heads,
// mapping the status to a result, the closing rule and body reading.
#pragma once

#include <string>
#include <vector>

#include "transport/http/http_transport.h"

// Bounds on what one answer head may hold.
constexpr size_t kHttpMaxHead = 65536;
constexpr size_t kHttpMaxChallenges = 16;

enum : u32 {
  HTTP_TOKEN_NONE = static_cast<u32>(-1),
  HTTP_CODING_IDENTITY = 0,
  HTTP_CODING_CHUNKED = 1,
  HTTP_CONNECTION_KEEP_ALIVE = 0,
  HTTP_CONNECTION_CLOSE = 1,
};

struct http_response {
  u32 status = 0;
  int major = 0;
  int minor = 0;
  std::string content_type;
  u32 transfer_coding = HTTP_TOKEN_NONE;
  u32 connection = HTTP_TOKEN_NONE;
  u32 proxy_connection = HTTP_TOKEN_NONE;
  u64 content_length = static_cast<u64>(-1);
  std::vector<std::string> proxy_authenticate;
  std::vector<std::string> www_authenticate;
  std::string location;
  bool headers_complete = false;
  bool bypass_cache = false;
  size_t head_bytes = 0;  // read so far, against kHttpMaxHead

  void clear() { *this = http_response(); }
};

http_response *http_response_create();
void http_response_free(http_response *answer);

// Where a body is read from and how far it has come.
struct http_body_cursor {
  CTransportSSL *connection = nullptr;
  http_response *answer = nullptr;
  u64 consumed = 0;
  u64 limit = static_cast<u64>(-1);  // chunk size or body length; -1: next chunk line
  bool last_chunk = false;
  std::string partial_line;  // a chunk line begun by a non-blocking read
};

int http_status_to_result(u32 status);
// Takes one head line (with its line end) into the answer: 0 or 20007.
int http_parse_header_line(char *line, http_response *answer);
// Reads a whole head, skipping interim 100 answers. Non-blocking reads keep
// a partial line in *pending and answer 20021.
int http_read_response_head(CTransportSSL *connection, http_response *answer, int blocking,
                            char **pending);
// Lines: blocking through ReadLine (20010 when none), else ReadLinePartial.
int http_read_line(CTransport *connection, char **line, int blocking);
void http_close_if_required(const http_response *answer, CTransport *connection);
// 0 with *got bytes, 20020 at the end of the body, 20021 (non-blocking), or
// an error.
int http_read_body(http_body_cursor *cursor, char *buf, size_t size, u64 *got, int blocking);
int http_drain_body(CTransportSSL *connection, http_response *answer);
int http_read_body_into(CTransportSSL *connection, http_response *answer, char *buf,
                        size_t size, u64 *got);
