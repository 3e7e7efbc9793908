// Maps between the error numberings: errno values, getaddrinfo results and
// engine result codes to the layer's own numbers, and own numbers to engine
// result codes and event message ids.
#include <netdb.h>

#include <array>
#include <cerrno>

#include "platform/lasterr.h"

namespace {

// Errno values 0 to 125 have a row.
constexpr unsigned kErrnoTableSize = 126;

// errno values without an own meaning, in ascending order; they take own
// numbers 29 to 85.
constexpr int kPlainErrnos[] = {
    EPERM,        ESRCH,           ENXIO,           E2BIG,        ENOEXEC,      EBADF,
    ECHILD,       ENOTBLK,         EBUSY,           EEXIST,       EXDEV,        ENODEV,
    EISDIR,       ENFILE,          EMFILE,          ENOTTY,       ETXTBSY,      EFBIG,
    ENOSPC,       ESPIPE,          EROFS,           EMLINK,       ENOSYS,       ENOTEMPTY,
    ELOOP,        ENOMSG,          ENODATA,         ETIME,        ENONET,       EPROTO,
    EBADMSG,      EOVERFLOW,       EBADFD,          EUSERS,       ENOTSOCK,     EDESTADDRREQ,
    EMSGSIZE,     EPROTOTYPE,      ENOPROTOOPT,     EPROTONOSUPPORT, ESOCKTNOSUPPORT,
    EPFNOSUPPORT, EAFNOSUPPORT,    EADDRINUSE,      EADDRNOTAVAIL, ENETDOWN,    ENETUNREACH,
    ENETRESET,    ECONNABORTED,    ENOBUFS,         EHOSTDOWN,    EHOSTUNREACH, EALREADY,
    EREMOTEIO,    EDQUOT,          ENOMEDIUM,       ECANCELED,
};
// An entry's own number is 29 plus its position: EEXIST, at position 9, gets 38. Inserting or
// moving an entry renumbers those after it, which the result table and the event ids below also
// rely on.
constexpr unsigned kFirstPlainCode = 29;
static_assert(kFirstPlainCode + std::size(kPlainErrnos) - 1 == 85);

// Evaluated at compile time, where an errno outside the table stops the build. The steps build on
// each other: first the default for every row, then the special rows, then the plain ones, which
// would overwrite a special row if an errno stood in both.
constexpr std::array<u16, kErrnoTableSize> make_errno_table() {
  std::array<u16, kErrnoTableSize> t{};
  for (auto &v : t) v = QOR_E_UNSPEC;
  t[0] = QOR_OK;
  t[ENOMEM] = QOR_E_NOMEM;
  t[EIO] = QOR_E_READ;
  t[ERANGE] = t[ENAMETOOLONG] = QOR_E_BUFFER_TOO_SMALL;
  t[EFAULT] = t[EINVAL] = QOR_E_INVALID_ARG;
  t[ENOENT] = t[ENOTDIR] = QOR_E_NOT_FOUND;
  t[EACCES] = QOR_E_ACCESS_DENIED;
  t[ETIMEDOUT] = QOR_E_TIMEOUT;
  t[EAGAIN] = t[EINPROGRESS] = QOR_E_WOULD_BLOCK;
  t[EINTR] = QOR_E_INTERRUPTED;
  t[EPIPE] = QOR_E_BROKEN_PIPE;
  t[ENOTCONN] = QOR_E_NOT_CONNECTED;
  t[ECONNRESET] = QOR_E_CONN_RESET;
  t[ECONNREFUSED] = QOR_E_CONN_REFUSED;
  unsigned code = kFirstPlainCode;
  for (int e : kPlainErrnos) t[e] = static_cast<u16>(code++);
  return t;
}
constexpr auto kErrnoTable = make_errno_table();

// Own number of each engine result code that has one; others give 2002.
struct ResultToCode {
  int result;
  u16 code;
};
// The search takes the first match, so a result should appear once; the order is otherwise free.
// Several results share a code, for example 6000 and 14011 both give 7, so the original result
// cannot be recovered from it.
constexpr ResultToCode kResultCodes[] = {
    {0, 0},       {5000, 1},    {6000, 7},     {14011, 7},    {6002, 11},   {14014, 11},
    {6003, 8},    {7009, 8},    {6005, 86},    {7003, 86},    {9000, 86},   {14004, 86},
    {14005, 86},  {7002, 2},    {7004, 87},    {9001, 87},    {7005, 88},   {9002, 88},
    {7008, 89},   {7010, 10},   {7011, 10},    {7012, 10},    {7014, 90},   {7015, 91},
    {15000, 91},  {7016, 92},   {7018, 13},    {9006, 13},    {7019, 14},   {9009, 14},
    {7020, 12},   {9011, 12},   {7021, 19},    {7022, 15},    {11502, 15},  {7500, 3},
    {7501, 3},    {8000, 2003}, {11501, 46},   {14010, 46},   {14001, 47},  {14009, 47},
    {15001, 47},
};
constexpr unsigned kScannerCallError = 2002;

unsigned result_to_code(int result) {
  for (const auto &r : kResultCodes)
    if (r.result == result) return r.code;
  return kScannerCallError;
}

// Engine result codes of own numbers 0 to 14; higher numbers give 5000.
constexpr int kCodeResults[] = {0,    5000, 7002, 7004, 7005, 5000, 5000, 5000,
                                7009, 5000, 7010, 7016, 7020, 7018, 7019};
constexpr int kGenericResult = 5000;

constexpr u32 kEventBase = 0x14100000;

}  // namespace

// Negative values arrive here as huge unsigned ones and fall to the unspecified code with the rest
// beyond the table.
unsigned qor_errno_to_code(unsigned errno_value) {
  if (errno_value >= kErrnoTableSize) return QOR_E_UNSPEC;
  return kErrnoTable[errno_value];
}

// Not the inverse of result_to_code: code 3 gives 7004, but 7004 maps to code 87.
int qor_errcode_to_result(unsigned code) {
  if (code >= std::size(kCodeResults)) return kGenericResult;
  return kCodeResults[code];
}

// The offsets pack the codes into adjoining bands: 2 to 24 keep their number, 27 and 28 follow at
// 0x19 and 0x1A, and 2000 to 2003 take 0x1F to 0x22. Codes 29 to 85 land on 0x24 to 0x5C (29 + 7 =
// 0x24), 25 and 26 on 0x5D and 0x5E, and 86 to 92 on 0x5F to 0x65 (86 + 9 = 0x5F). Code 1 and
// unknown codes share the last return.
u32 qor_errcode_to_event_id(unsigned code) {
  if (code == 0) return kEventBase;
  if (code >= 2 && code <= 24) return kEventBase + code;
  if (code == 25) return kEventBase + 0x5D;
  if (code == 26) return kEventBase + 0x5E;
  if (code == 27) return kEventBase + 0x19;
  if (code == 28) return kEventBase + 0x1A;
  if (code >= 29 && code <= 85) return kEventBase + code + 7;
  if (code >= 86 && code <= 92) return kEventBase + code + 9;
  if (code >= 2000 && code <= 2003) return kEventBase + 0x1F + (code - 2000);
  return kEventBase + 1;
}

// The kind decides which numbering the code belongs to, as the same number means different things
// in each.
unsigned qor_lasterr_to_code(u64 packed) {
  const int code = qor_lasterr_code_of(packed);
  switch (qor_lasterr_kind_of(packed)) {
    case QOR_KIND_ERRNO:
      return qor_errno_to_code(static_cast<unsigned>(code));
    case QOR_KIND_GAI:
      // Running out of memory is the one resolver failure told apart.
      return code == EAI_MEMORY ? QOR_E_NOMEM : QOR_E_UNSPEC;
    case QOR_KIND_OWN:
      // Already an own number, passed on without a range check.
      return static_cast<unsigned>(code);
    case QOR_KIND_RESULT:
      return result_to_code(code);
    default:
      return QOR_E_LASTERR_UNSUPPORTED;
  }
}
