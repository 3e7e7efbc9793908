// Per-thread last error of the qor_ layer: a (kind, code) pair that a failing
// operation stores before returning and that success leaves untouched.
#pragma once

#include "platform/types.h"

enum QOR_ERROR_KIND : int {
  QOR_KIND_ERRNO = 0,     // errno value of the system library
  QOR_KIND_GAI = 1,       // getaddrinfo result (negative EAI_ value)
  QOR_KIND_OWN = 2,       // the layer's own error number
  QOR_KIND_RESULT = 3,    // engine result code
};

// The layer's own error numbers that callers name.
enum : unsigned {
  QOR_OK = 0,
  QOR_E_UNSPEC = 1,
  QOR_E_NOMEM = 2,
  QOR_E_READ = 3,
  QOR_E_WRITE = 4,
  QOR_E_LASTERR_UNSUPPORTED = 5,
  QOR_E_EOF = 6,
  QOR_E_CORRUPTED = 7,
  QOR_E_BUFFER_TOO_SMALL = 8,
  QOR_E_NOTHING_TODO = 9,
  QOR_E_INVALID_ARG = 10,
  QOR_E_NOT_FOUND = 11,
  QOR_E_PATH_NOT_FOUND = 12,
  QOR_E_ACCESS_DENIED = 13,
  QOR_E_SHARING_VIOLATION = 14,
  QOR_E_TIMEOUT = 15,
  QOR_E_WOULD_BLOCK = 16,
  QOR_E_INTERRUPTED = 17,
  QOR_E_NO_MODMAP_DIR = 18,
  QOR_E_LOCK_VIOLATION = 19,
  QOR_E_EXISTS = 20,
  QOR_E_STREAM_NOT_READY = 21,
  QOR_E_FILE_TOO_LARGE = 22,
  QOR_E_CONN_REFUSED = 23,
  QOR_E_DLOPEN = 24,
  QOR_E_BROKEN_PIPE = 25,
  QOR_E_NOT_CONNECTED = 26,
  QOR_E_CONN_RESET = 27,
  QOR_E_CONN_CLOSED = 28,
};

// Packs a pair the way it is handed around: kind in the low 32 bits.
constexpr u64 qor_lasterr_pack(int kind, int code) {
  return static_cast<u64>(static_cast<u32>(kind)) |
         (static_cast<u64>(static_cast<u32>(code)) << 32);
}
constexpr int qor_lasterr_kind_of(u64 packed) { return static_cast<int>(static_cast<u32>(packed)); }
constexpr int qor_lasterr_code_of(u64 packed) { return static_cast<int>(static_cast<u32>(packed >> 32)); }

void qor_lasterr_set(int kind, int code);
void qor_lasterr_set_code(int code);
// The packed pair; (2, 5) when the thread has no record.
u64 qor_lasterr_get();
// The last error as an own error number; 5 when the thread has no record.
unsigned qor_lasterr_code();
const char *qor_lasterr_text();

// Maps between the numberings.
unsigned qor_errno_to_code(unsigned errno_value);
int qor_errcode_to_result(unsigned code);
u32 qor_errcode_to_event_id(unsigned code);
// Own number of a packed last error (kind-dependent conversion).
unsigned qor_lasterr_to_code(u64 packed);

// Localised texts; each pointer stays valid for the life of the process.
const char *qor_errno_text(unsigned errno_value);
const char *qor_errcode_text(int code);
const char *qor_result_text(int code);
const char *qor_error_text(u64 packed);

// Restores the calling thread's last error when it leaves scope, around
// best-effort steps whose failures are not the caller's.
class QorKeepLastError {
 public:
  QorKeepLastError() : saved_(qor_lasterr_get()) {}
  ~QorKeepLastError() { qor_lasterr_set(qor_lasterr_kind_of(saved_), qor_lasterr_code_of(saved_)); }
  QorKeepLastError(const QorKeepLastError &) = delete;
  QorKeepLastError &operator=(const QorKeepLastError &) = delete;

 private:
  u64 saved_;
};
