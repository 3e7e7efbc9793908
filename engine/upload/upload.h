// Multipart form uploads for engine modules: the module describes the form
// as an array of part records (text fields, memory blocks, whole files and
// file ranges, optionally scrambled), and the host sends it as one
// multipart/form-data POST with an exact Content-Length, streamed in pieces
// of 16 KiB.
//
//   upload_part parts[1] = {};
//   parts[0].size = sizeof parts[0];
//   parts[0].type = UPLOAD_PART_TEXT;
//   parts[0].name = "id";
//   parts[0].slot[0] = reinterpret_cast<u64>("42");
//   u32 r = engine_upload_multipart("127.0.0.1", 8080, "http://h/submit", parts, 1, answer,
//                                   sizeof answer, &got, 0, nullptr, 0, nullptr, nullptr, 0,
//                                   nullptr, nullptr);
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/http/http.h"

// Part types and what the four slots hold (the host fills the marked ones).
enum : u32 {
  UPLOAD_PART_TEXT = 0,          // text; strlen(text) (host)
  UPLOAD_PART_MEMORY_FILE = 1,   // data; length; file name
  UPLOAD_PART_STORED_FILE = 2,   // UTF-16 path; file name; file size (host)
  UPLOAD_PART_MEMORY_FIELD = 3,  // data; length
  UPLOAD_PART_NOT_ALLOWED = 4,
  UPLOAD_PART_STORED_RANGE_FILE = 5,   // offset; length; UTF-16 path; file name
  UPLOAD_PART_STORED_RANGE_FIELD = 6,  // offset; length; UTF-16 path
  UPLOAD_PART_FILE = 7,                // UTF-16 path; file name; file size (host)
  UPLOAD_PART_RANGE_FILE = 8,          // offset; length; UTF-16 path; file name
};

// One part record; the next starts size bytes further. Records shorter
// than the full 64 bytes are passed over.
struct upload_part {
  u64 size;
  u32 type;
  u32 reserved1;
  const char *name;
  i32 scramble;  // non-zero: the data goes out scrambled
  u32 reserved2;
  u64 slot[4];
};
static_assert(sizeof(upload_part) == 64, "a part record is 64 bytes");

// Upload results besides the mapped transport results.
enum : u32 {
  UPLOAD_OK = 0,
  UPLOAD_INVALID = 6,
  UPLOAD_TOO_LARGE = 7,
  UPLOAD_INCOMPLETE = 8,
  UPLOAD_SEND_FAILED = 9,
  UPLOAD_OTHER = 11,
};

constexpr u64 kUploadMaxBody = 0x6400000;  // 100 MiB
constexpr size_t kUploadPiece = 16384;
constexpr size_t kUploadBoundaryLength = 40;

// Sends the form to host:port. url gives only the request path: the text
// from the first '/' after the host of an http:// or https:// URL ("/"
// when it has none), else url as it is. add_check_part adds the field
// "chc_valid": "1", or "0" when a file part could not be sent whole.
// Results: 0; 6 bad arguments or part; 7 body over 100 MiB (both before any
// connection); 8 a file part fell short (its missing bytes go out as zeros,
// so the body keeps its announced length, and the answer is not read);
// else the transport result mapped.
u32 engine_upload_multipart(const char *host, u32 port, const char *url, upload_part *parts,
                            u32 count, void *answer_buf, u64 answer_size, u64 *received,
                            u32 add_check_part, const char *proxy_host, u32 proxy_port,
                            const char *proxy_user, const char *proxy_password, u8 use_tls,
                            const http_client_certificate *cert,
                            const http_verify_callback *verify);

// The body length for a boundary of boundary_length characters, or -1 for
// an invalid part. Fills the host slots and trims file ranges that do not
// fit their file (to offset 0 and/or length 0).
u64 upload_body_length(upload_part *parts, u32 count, u64 boundary_length,
                       const upload_part *extra);

// The next record after part.
inline upload_part *upload_next(upload_part *part) {
  return reinterpret_cast<upload_part *>(reinterpret_cast<u8 *>(part) + part->size);
}

// '"', CR and LF of a Content-Disposition name written as %22, %0D and %0A.
size_t upload_escaped_length(const char *text);
void upload_escape(const char *text, char *out);  // out holds the escaped length + 1

// Scrambling of part data: each byte with its position p in the part.
// Binary: (Y - (b ^ X)) ^ K[p mod 206]; text: b ^ K[p mod 206], except that
// a byte equal to K[p mod 206] stays (no NUL appears).
void upload_scramble(u8 *buf, size_t len, u64 position, int binary);

// Writers of one part's data through an open request: 1 sent, 0 failed.
int upload_write_scrambled(http_request *request, u8 *buf, size_t len, int scramble, u64 position,
                           int binary);
int upload_write_memory_part(http_request *request, const void *data, size_t len, int scramble,
                             int binary);
// length bytes of the file at path from offset: 0 complete, -1 write
// failure, -2 file problem (cannot open or seek, read error, fewer bytes,
// or, for a whole file, more bytes than length: exactly length are sent).
// *written: the bytes sent.
int upload_write_file_part(http_request *request, const u16 *path, u64 length, int scramble,
                           u64 offset, int stored_scrambled, int whole_file, u64 *written);
// The file's size, or -1 when it cannot be read or is 2 GiB or more.
i64 upload_file_size(const u16 *path);
// The upload result of a transport result.
u32 upload_result_of(int transport_result);
