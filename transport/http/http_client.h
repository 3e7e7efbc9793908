// The update client's HTTP client: one request at a time over a byte
// protocol (plain or TLS), a HEAD probe before each GET, Basic and Digest
// answers to server and proxy challenges, the conditional values of
// "update.ver" per server in the update data store, byte ranges to resume
// a partial file, and the body written to a local file. Results are the
// update transfer codes below.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/host_callbacks.h"
#include "platform/types.h"
#include "transport/http/protocol.h"

enum update_transfer_code : int {
  XFER_OK = 0,
  XFER_NO_CACHE_NAME = 4098,
  XFER_CANNOT_OPEN_DOWNLOAD = 4113,
  XFER_PACKAGE_DAMAGED = 4114,
  XFER_NOT_CACHED = 4115,
  XFER_EMPTY_DOWNLOAD = 4116,
  XFER_CANNOT_CREATE_OUTPUT = 4118,
  XFER_WRITE_FAILED = 4119,
  XFER_PACKAGE_CHECK_FAILED = 4120,
  XFER_CACHE_COPY_FAILED = 4122,
  XFER_SIGNATURE_NOT_ACCEPTED = 4353,
  XFER_UNKNOWN_OPERATION = 4610,
  XFER_BAD_REQUEST = 4611,  // unknown scheme, or a text that cannot stand in a head
  XFER_CLIENT_STATUS = 4612,
  XFER_SERVER_AUTH = 8193,
  XFER_PROXY_AUTH = 8194,
  XFER_FORBIDDEN = 8195,
  XFER_CONNECT_FAILED = 8449,  // also: the host or a redirect refused the server
  XFER_MALFORMED = 8450,
  XFER_UNEXPECTED_STATUS = 8451,
  XFER_SERVER_ERROR = 8452,
  XFER_CONNECTION_LOST = 8453,
  XFER_REDIRECT = 8454,
  XFER_ABORTED = 8455,
  XFER_NOT_MODIFIED = 8456,
  XFER_NO_MEMORY = 12545,
};

// Request operations: 0 GET (after a HEAD probe), 1 the mirror's download
// form, 2 a form body, 3 a binary body.
enum : int { XFER_OP_GET = 0, XFER_OP_MIRROR_FORM = 1, XFER_OP_FORM = 2, XFER_OP_BINARY = 3 };

// Challenge schemes of an answer.
enum : u32 {
  XFER_AUTH_NONE = 0,
  XFER_AUTH_BASIC = 1,
  XFER_AUTH_NTLM = 2,
  XFER_AUTH_DIGEST = 3,
  XFER_AUTH_OTHER = 4,
};

// Longest answer line without its line end, and longest answer head.
constexpr size_t kXferMaxLine = 4095;
constexpr size_t kXferMaxHead = 65536;
constexpr size_t kXferHeadSize = 4096;
// A download's body limit that bounds nothing.
constexpr u64 kNoBodyLimit = ~0ull;
// The low-speed limit of one exchange (a request's answer head and its
// body): when fewer than kXferLowSpeedBytesPerSecond arrive on average over
// kXferLowSpeedSeconds, the exchange fails as a read that timed out (8453),
// so a server dripping its answer holds a download no longer than that.
constexpr u64 kXferLowSpeedBytesPerSecond = 1024;
constexpr int kXferLowSpeedSeconds = 60;

// What one answer head said; cleared before each request.
struct http_answer_info {
  int status;
  u32 challenge_scheme;
  char challenge[1024];  // the challenge line after its scheme word
  u32 content_length;
  u32 bypass_cache;
  char location[1024];
  char last_modified[256];
  u8 chunked;
  u64 chunk_left;
  u8 has_content_length;
  u8 has_content_range;
  u64 range_start;  // the first byte of a Content-Range
};

class ITransport {
 public:
  virtual ~ITransport() = default;
};

class CHttpTransport : public ITransport {
 public:
  // Over protocol (not owned); tls selects port 443, the "Connection"
  // header towards proxies, and a CONNECT tunnel.
  CHttpTransport(IProtocol *protocol, bool tls);
  ~CHttpTransport() override;
  CHttpTransport(const CHttpTransport &) = delete;
  CHttpTransport &operator=(const CHttpTransport &) = delete;

  // The whole download of path + file from host ("name", "name:port" or
  // "[address]:port") into out_path. With partial_path naming a file, only
  // the bytes after it are asked for and appended to its copy; if_range
  // (the partial file's ETag or Last-Modified) lets a server whose file
  // changed answer the whole file instead. progress_flags below 0 reports
  // the start (kind 2).
  int Download(int op, const char *host, const char *path, const char *file,
               const char *out_path, bool conditional, const UpdateOptions *opt,
               http_answer_info *info, int keep_alive, int progress_flags, int progress_id,
               const char *body, size_t body_len, const char *partial_path,
               const char *if_range = nullptr);
  // The request passes only; the body, when any, is left to read. With the
  // proxy's fall-back flag set, a proxy failure is tried once more direct.
  // The conditional values of "update.ver" are kept by Download, once the
  // body is in: a lost body must not read as "not modified" next time.
  int Request(int op, const char *host, const char *path, const char *file, bool conditional,
              const UpdateOptions *opt, http_answer_info *info, int *keep_alive,
              const char *body, size_t body_len, u64 range_from, u64 range_to,
              const char *if_range = nullptr);
  void Disconnect();

  // Answer heads and challenges; public for the fuzz target and tests.
  int SendAndReadHead(const char *head, const char *body, size_t body_len,
                      http_answer_info *info, int *keep_alive, char *etag, bool keep_open);
  // The next chunk size into info->chunk_left, the bytes of its line (and
  // of the trailer after the last chunk) added to framing_bytes: 0 or 8450
  // / 8453.
  int ReadChunkSize(http_answer_info *info, u64 *framing_bytes);
  // Discards len body bytes: 0 or 8453.
  int SkipBody(u64 len);

  void SetAbort(bool on) { abort_ = on; }
  // The most bytes a downloaded file may hold from now on (a resumed
  // partial file included), kNoBodyLimit for no bound. A longer answer
  // fails with 4114 having written no more than that: one that says its
  // length beforehand writes nothing. Returns the bound it replaces.
  u64 SetBodyLimit(u64 bytes) {
    const u64 before = body_limit_;
    body_limit_ = bytes;
    return before;
  }
  // Every read after deadline_ms (qor_clock_ms; 0: none) fails as a read
  // that timed out (8453), whatever the rate.
  void SetDeadline(u64 deadline_ms) { deadline_ms_ = deadline_ms; }
  bool aborted() const { return abort_; }
  IProtocol *protocol() const { return protocol_; }
  // The ETag of the last successful request's answer, empty when none.
  const char *answer_etag() const { return answer_etag_; }

 private:
  struct Target;
  struct Heads;

  int BuildHeads(int op, const Target &target, const UpdateOptions *opt, Heads *heads,
                 bool conditional, const char *host, const char *path, const char *file,
                 bool keep_alive, const char *body, size_t body_len, u64 range_from,
                 u64 range_to, const char *if_range);
  int RequestPasses(int op, const Target &target, const UpdateOptions *opt, Heads *heads,
                    http_answer_info *info, int *keep_alive, const char *body, size_t body_len);
  // Keeps the answer's ETag and Last-Modified of "update.ver" for host.
  void SaveVerValues(const UpdateOptions *opt, const char *host, const http_answer_info *info);
  int ConnectAndSend(char *head, const char *body, size_t body_len, http_answer_info *info,
                     int *keep_alive, char *etag, bool keep_open, bool head_only,
                     const Target &target);
  int ConnectTunnel(const Target &target);
  int RetryBasic(bool proxy, char *head, const char *body, size_t body_len,
                 http_answer_info *info, int *keep_alive, char *etag, bool head_only,
                 const Target &target);
  int RetryDigest(bool proxy, char *head, const char *body, size_t body_len,
                  http_answer_info *info, int *keep_alive, char *etag, bool head_only,
                  const Target &target);
  int SendAgain(bool proxy, char *head, const char *body, size_t body_len,
                http_answer_info *info, int *keep_alive, char *etag, bool head_only,
                const Target &target);
  int ReadLine(char *line, size_t *head_bytes);
  // Starts the low-speed window of an exchange.
  void StartLowSpeedWindow();
  // The protocol's Receive (ReceiveRaw with raw) held to the low-speed
  // window: -1 once the window ran out below its bytes.
  ssize_t ReceiveWatched(void *buf, size_t size, bool raw = false);
  int ConnectTo(const char *host, u32 port);
  int WriteBody(const char *out_path, const char *partial_path, bool append_partial,
                const UpdateOptions *opt, http_answer_info *info, int progress_flags,
                int progress_id);
  void RefreshUserAgent(const UpdateOptions *opt);

  std::atomic<bool> abort_{false};
  u64 body_limit_ = kNoBodyLimit;
  u64 window_start_ms_ = 0;  // the low-speed window: when it began
  u64 window_bytes_ = 0;     // and what arrived since
  u64 deadline_ms_ = 0;
  IProtocol *protocol_;
  u32 connected_port_ = 0;
  char connected_host_[260] = {};
  char user_agent_[1024] = {};
  char answer_etag_[64] = {};  // of the last successful request
  bool tls_;
};

// MD5 of data as 32 lower-case hexadecimal digits: 1, or 0 (nothing written
// when out_size is 32 or less).
int md5_hex_lower(const void *data, size_t len, char *out, size_t out_size);

// strtok_r with a quote character: delimiters inside quotes do not split;
// when the quote is itself a delimiter, quoted values come back without it.
struct tok_state {
  char *next;
  u8 in_quote;
};
char *strtok_quoted(char *str, const char *delims, char quote, tok_state *st);
