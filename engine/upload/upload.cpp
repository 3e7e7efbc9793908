// Sending a multipart form: the body length is computed first (and a body
// over 100 MiB refused) so the request announces it exactly; then every
// part goes out in pieces of 16 KiB, the closing boundary follows and the
// answer is read into the caller's buffer.
#include "engine/upload/upload.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/charset.h"
#include "platform/param_list.h"
#include "platform/str.h"
#include "transport/streams/scrambled_file.h"

namespace {

// Streams a form through one http_request whose body length is fixed when it is opened. The
// boundary is made first, since its size enters that length; each part then goes out as head, data
// and line break. From there on the bytes written must add up to the announced length, so a file
// that falls short is filled up with zeros and the upload ends as UPLOAD_INCOMPLETE, while a
// failed write ends it at once. Transport codes are used inside and turned into upload codes on
// return.
constexpr char kBoundaryStem[] = "------------------------3kMBisMe";
constexpr size_t kPathSize = 4096;
constexpr int kTimeoutSeconds = 60;

// 40 characters: the stem and eight random lower-case hexadecimal digits.
std::string make_boundary() {
  // Remains 0 if neither source delivers four bytes; the eight digits are printed all the same, so
  // the boundary's length does not change.
  u32 tail = 0;
  if (getrandom(&tail, sizeof tail, 0) != sizeof tail) {
    FILE *random = fopen("/dev/urandom", "rb");
    if (random) {
      if (fread(&tail, sizeof tail, 1, random) != 1) tail = 0;
      fclose(random);
    }
  }
  char hex[9];
  snprintf(hex, sizeof hex, "%08x", tail);
  return std::string(kBoundaryStem) + hex;
}

// The request path of url (see engine_upload_multipart).
std::string request_path(const char *url) {
  for (const char *scheme : {"https://", "http://"}) {
    const size_t n = strlen(scheme);
    if (StrNICmp(url, scheme, n) == 0) {
      const char *slash = strchr(url + n, '/');
      return slash ? slash : "/";
    }
  }
  return url;
}

// Decides whether the head carries a file name and a content type; other parts are sent as plain
// fields.
bool is_file_part(u32 type) {
  return type == UPLOAD_PART_MEMORY_FILE || type == UPLOAD_PART_STORED_FILE ||
         type == UPLOAD_PART_STORED_RANGE_FILE || type == UPLOAD_PART_FILE ||
         type == UPLOAD_PART_RANGE_FILE;
}

int write_text(http_request *request, const std::string &text) {
  return http_request_write_body(request, text.data(), text.size());
}

// The part's head: boundary line and headers, names escaped.
std::string part_head(const std::string &boundary, const upload_part &p, const char *file_name) {
  std::string name(upload_escaped_length(p.name), '\0');
  upload_escape(p.name, name.data());
  // The name's closing quote is left to the two branches below, which is why both begin with one.
  // This text counts towards the announced length, so upload_body_length has to agree with any
  // change to it.
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name;
  if (file_name) {
    std::string file(upload_escaped_length(file_name), '\0');
    upload_escape(file_name, file.data());
    head += "\"; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  } else {
    head += "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  }
  return head;
}

const char *file_name_of(const upload_part &p) {
  // The slots differ by type. Memory files hold data, length, name; whole files hold path, name,
  // length; ranges hold offset, length, path, name. send_data reads the same layout.
  switch (p.type) {
    case UPLOAD_PART_MEMORY_FILE:
      return reinterpret_cast<const char *>(p.slot[2]);
    case UPLOAD_PART_STORED_FILE:
    case UPLOAD_PART_FILE:
      return reinterpret_cast<const char *>(p.slot[1]);
    case UPLOAD_PART_STORED_RANGE_FILE:
    case UPLOAD_PART_RANGE_FILE:
      return reinterpret_cast<const char *>(p.slot[3]);
    default:
      return nullptr;
  }
}

// Outcome of one part's data.
enum class PartSent { kDone, kShort, kFailed };

// Zero bytes in place of the part's missing data, so the body keeps the
// length the request announced.
bool pad(http_request *request, u64 missing) {
  static const u8 kZeros[kUploadPiece] = {};
  while (missing > 0) {
    // With 16 KiB pieces, 40000 missing bytes go out as 16384, 16384 and 7232.
    const size_t n = missing < sizeof kZeros ? static_cast<size_t>(missing) : sizeof kZeros;
    if (http_request_write_body(request, kZeros, n) != HTTP_OK) return false;
    missing -= n;
  }
  return true;
}

PartSent send_data(http_request *request, const upload_part &p) {
  const auto path = [](u64 slot) { return reinterpret_cast<const u16 *>(slot); };
  int file = 0;
  u64 announced = 0;
  u64 sent = 0;
  switch (p.type) {
    case UPLOAD_PART_TEXT:
      // Text is sent with binary 0, and the two memory types below with 1; the flag matters only
      // when the part is scrambled.
      if (!upload_write_memory_part(request, reinterpret_cast<const void *>(p.slot[0]), p.slot[1],
                                    p.scramble, 0))
        return PartSent::kFailed;
      return PartSent::kDone;
    case UPLOAD_PART_MEMORY_FILE:
    case UPLOAD_PART_MEMORY_FIELD:
      if (!upload_write_memory_part(request, reinterpret_cast<const void *>(p.slot[0]), p.slot[1],
                                    p.scramble, 1))
        return PartSent::kFailed;
      return PartSent::kDone;
    case UPLOAD_PART_STORED_FILE:
    case UPLOAD_PART_FILE:
      announced = p.slot[2];
      // Offset 0 and the whole-file flag: the file must end exactly at the announced length, or
      // the part counts as short.
      file = upload_write_file_part(request, path(p.slot[0]), announced, p.scramble, 0,
                                    p.type == UPLOAD_PART_STORED_FILE, 1, &sent);
      break;
    // Types without a case of their own are treated as ranges. Data after the range is normal, so
    // the whole-file flag is 0.
    default:
      announced = p.slot[1];
      file = upload_write_file_part(request, path(p.slot[2]), announced, p.scramble, p.slot[0],
                                    p.type != UPLOAD_PART_RANGE_FILE, 0, &sent);
      break;
  }
  if (file == -1) return PartSent::kFailed;
  if (file == 0) return PartSent::kDone;
  // The file failed but the request still works, so the gap is filled: 50000 announced and 30000
  // sent leaves 20000 zeros. A file that grew has nothing missing, yet its part is still kShort.
  return pad(request, announced - sent) ? PartSent::kShort : PartSent::kFailed;
}

}  // namespace

u32 upload_result_of(int transport_result) {
  switch (transport_result) {
    case HTTP_OK:
    // The end of the answer is a normal finish, not an error.
    case HTTP_END:
      return UPLOAD_OK;
    case HTTP_SEND_FAILED:
      return UPLOAD_SEND_FAILED;
    case HTTP_MALFORMED:
      return 10;
    case HTTP_NO_DATA_NOW:
      return 24;
    default:
      // Three runs of consecutive transport codes are mapped by distance: HTTP_NO_MEMORY becomes
      // 1, the next code 2, while the other runs start at 12 and 25. Reordering those constants
      // would change the results.
      if (transport_result >= HTTP_NO_MEMORY && transport_result <= HTTP_INVALID)
        return static_cast<u32>(transport_result - HTTP_NO_MEMORY + 1);
      if (transport_result >= HTTP_PROXY_NO_ADDRESS && transport_result <= HTTP_EARLY_CLOSE)
        return static_cast<u32>(transport_result - HTTP_PROXY_NO_ADDRESS + 12);
      if (transport_result >= HTTP_BAD_URL && transport_result <= 20028)
        return static_cast<u32>(transport_result - HTTP_BAD_URL + 25);
      return UPLOAD_OTHER;
  }
}

int upload_write_scrambled(http_request *request, u8 *buf, size_t len, int scramble, u64 position,
                           int binary) {
  if (len == 0) return 1;
  if (!buf) return 0;
  // Works in place, so the caller's buffer no longer holds the original bytes afterwards.
  if (scramble) upload_scramble(buf, len, position, binary);
  return http_request_write_body(request, buf, len) == HTTP_OK ? 1 : 0;
}

int upload_write_memory_part(http_request *request, const void *data, size_t len, int scramble,
                             int binary) {
  if (len == 0) return 1;
  if (!data) return 0;
  // Plain data goes out in a single write, whatever its length. Only scrambling needs the copies
  // below, because it alters its buffer and data is const.
  if (!scramble) return http_request_write_body(request, data, len) == HTTP_OK ? 1 : 0;
  u8 piece[kUploadPiece];
  for (size_t at = 0; at < len; at += sizeof piece) {
    // 20000 bytes make pieces of 16384 and 3616, the second scrambled for position 16384.
    const size_t n = len - at < sizeof piece ? len - at : sizeof piece;
    memcpy(piece, static_cast<const u8 *>(data) + at, n);
    if (!upload_write_scrambled(request, piece, n, 1, at, binary)) return 0;
  }
  return 1;
}

// Returns 0 when the full length was sent, -1 when writing to the request failed and -2 when the
// file could not be opened or does not match. *written tells the caller how much must be padded
// after -2.
int upload_write_file_part(http_request *request, const u16 *path, u64 length, int scramble,
                           u64 offset, int stored_scrambled, int whole_file, u64 *written) {
  *written = 0;
  if (!path) return -2;
  char name[kPathSize];
  Utf16ToStr(path, name, sizeof name);
  scrambled_file *file =
      scrambled_file_open(name, stored_scrambled ? QOR_FILENAME_ATTR_ENCODED : nullptr,
                          QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) return -2;
  int result = 0;
  if (offset && scrambled_file_seek(file, static_cast<i64>(offset), SEEK_SET) < 0) result = -2;
  u8 piece[kUploadPiece];
  u64 sent = 0;
  while (result == 0 && sent < length) {
    const ssize_t got = scrambled_file_read(file, piece, sizeof piece);
    if (got <= 0) {
      result = -2;  // a read error, or the file ended early
      break;
    }
    // Cuts the last piece to what was announced: with 100 bytes left and 16384 read, only 100 are
    // sent.
    const size_t n = static_cast<u64>(got) < length - sent ? static_cast<size_t>(got)
                                                           : static_cast<size_t>(length - sent);
    // The position counts from the start of the part, not of the file, so a range is scrambled
    // from 0 whatever its offset.
    if (!upload_write_scrambled(request, piece, n, scramble, sent, 1)) result = -1;
    sent += n;
    *written = sent;
    // Bytes left over in this piece show that the file is longer than announced.
    if (result == 0 && whole_file && n < static_cast<size_t>(got)) result = -2;
  }
  // Catches the other case, where the last read ended exactly at length: one more byte, or a read
  // error, also means a mismatch.
  if (result == 0 && whole_file && scrambled_file_read(file, piece, 1) != 0) result = -2;
  scrambled_file_close(file);
  return result;
}

u32 engine_upload_multipart(const char *host, u32 port, const char *url, upload_part *parts,
                            u32 count, void *answer_buf, u64 answer_size, u64 *received,
                            u32 add_check_part, const char *proxy_host, u32 proxy_port,
                            const char *proxy_user, const char *proxy_password, u8 use_tls,
                            const http_client_certificate *cert,
                            const http_verify_callback *verify) {
  // Cleared before the checks, so the caller reads 0 after any failure.
  if (received) *received = 0;
  if (!host || (answer_size && !answer_buf) || !parts || !url || !count) return UPLOAD_INVALID;
  const std::string boundary = make_boundary();
  upload_part check{};
  check.size = sizeof check;
  check.type = UPLOAD_PART_TEXT;
  check.name = "chc_valid";
  check.slot[0] = reinterpret_cast<u64>("1");
  // The check field has to be known before the length is computed, although its value is chosen
  // only after the parts are sent. "1" and "0" are equally long, so that choice does not alter the
  // size.
  const upload_part *extra = add_check_part ? &check : nullptr;

  const u64 length = upload_body_length(parts, count, boundary.size(), extra);
  if (length == static_cast<u64>(-1)) return UPLOAD_INVALID;
  if (length > kUploadMaxBody) return UPLOAD_TOO_LARGE;

  // Named locals, because the structures below keep only pointers into these strings.
  const std::string path = request_path(url);
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  const http_server_info server{host, port, path.c_str(), proxy_host, proxy_port, use_tls, 0};
  const http_credentials credentials{nullptr, nullptr, proxy_user, proxy_password};
  const http_body_info body{length, nullptr, nullptr, content_type.c_str(), 0, nullptr};
  http_request *request = nullptr;
  int transport = http_request_open(HTTP_OP_POST, &server, &credentials, &body, &request, nullptr,
                                    kTimeoutSeconds, cert, verify);
  if (transport != HTTP_OK) {
    // A failed open may still have produced a request, which has to be closed.
    if (request) http_request_close(request);
    return upload_result_of(transport);
  }

  bool complete = true;
  upload_part *p = parts;
  // Runs one round more than there are parts; the last one is for the check field.
  for (u32 i = 0; i <= count; ++i) {
    upload_part *part = i < count ? p : nullptr;
    // Advances before the part is used, so that the continue below cannot stay on the same
    // element.
    if (i < count) p = upload_next(p);
    if (!part) {
      if (!extra) break;
      // The check field reports whether every file part went out whole.
      check.slot[0] = reinterpret_cast<u64>(complete ? "1" : "0");
      check.slot[1] = 1;
      part = &check;
    }
    // Elements smaller than the structure are skipped, since their slots could lie outside them.
    if (part->size < sizeof(upload_part)) continue;
    const char *file_name = is_file_part(part->type) ? file_name_of(*part) : nullptr;
    transport = write_text(request, part_head(boundary, *part, file_name));
    if (transport != HTTP_OK) break;
    const PartSent sent = send_data(request, *part);
    if (sent == PartSent::kFailed) {
      transport = HTTP_SEND_FAILED;
      break;
    }
    // A short part does not stop the loop: its length was made up, and the following parts are
    // still due.
    if (sent == PartSent::kShort) complete = false;
    transport = write_text(request, "\r\n");
    if (transport != HTTP_OK) break;
  }
  // Skipped after any break caused by an error, as transport then holds the failure.
  if (transport == HTTP_OK) transport = write_text(request, "--" + boundary + "--\r\n");
  if (transport != HTTP_OK) {
    http_request_close(request);
    return upload_result_of(transport);
  }
  // The body went out in full length but with filler in it, so the answer is not read and
  // *received stays 0.
  if (!complete) {
    http_request_close(request);
    return UPLOAD_INCOMPLETE;
  }
  u64 got_total = 0;
  if (answer_size) {
    auto *answer = static_cast<char *>(answer_buf);
    while (got_total < answer_size) {
      u64 got = 0;
      transport = http_request_read(request, answer + got_total, answer_size - got_total, &got, 1);
      // Added before the result is tested, so bytes delivered together with the end of the answer
      // are counted.
      got_total += got;
      if (transport != HTTP_OK) break;
    }
    // After a read error *received stays 0, even if some bytes are already in the buffer.
    if ((transport == HTTP_OK || transport == HTTP_END) && received) *received = got_total;
  }
  http_request_close(request);
  // With answer_size 0 nothing is read, and transport still holds the result of the closing
  // boundary.
  return upload_result_of(transport);
}
