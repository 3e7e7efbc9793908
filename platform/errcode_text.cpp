// Texts of errno values, own error numbers, engine result codes and packed
// last errors. Localisable texts go through the translator on each call (it
// caches them); every returned pointer lives as long as the process.
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/lasterr.h"
#include "platform/translate.h"

namespace {

// Where an entry's text comes from.
enum class From : u8 {
  Literal,  // shown as written
  Ids,      // a localisable text
  Errno,    // the text of an errno value
};

// One row of a table. The from field tells which of the other two fields counts: text for Literal
// and Ids rows, errno_value for Errno rows; the other stays nullptr or 0. The helpers lit, ids and
// err keep that pairing right.
struct TextEntry {
  int code;
  From from;
  const char *text;  // Literal and Ids
  int errno_value;   // Errno
};

// Shown the same in every language, since entry_text returns the pointer as it is. The row keeps
// the pointer and no copy, so text must last as long as the process.
constexpr TextEntry lit(int code, const char *text) { return {code, From::Literal, text, 0}; }
constexpr TextEntry ids(int code, const char *text) { return {code, From::Ids, text, 0}; }
// Borrows the wording of an errno value, so that own number 2, result 6003 and errno ENOMEM all
// read "Cannot allocate memory" and share one translation.
constexpr TextEntry err(int code, int errno_value) { return {code, From::Errno, nullptr, errno_value}; }

constexpr char kUnknownText[] = "IDUS_ERROR_QOR_UNKNOWN|Unknown error";
// Must stay a code listed in kOwnTexts: qor_result_text falls back to it, and without that row
// each unlisted result would read "Unknown error" instead of "Error in scanner call".
constexpr int kScannerCallError = 2002;

// Wordings that take precedence over the system's. Keep every row an ids row: an err row naming
// its own value would send entry_text back to qor_errno_text and on to the same row without end.
// Values left out, such as 0, EAGAIN and EINTR, get the system's text.
constexpr TextEntry kErrnoTexts[] = {
    ids(EPERM, "IDUS_ERROR_EPERM|Operation not permitted"),
    ids(ENOENT, "IDUS_ERROR_ENOENT|No such file or directory"),
    ids(EIO, "IDUS_ERROR_EIO|Input/output error"),
    ids(ENOMEM, "IDUS_ERROR_ENOMEM|Cannot allocate memory"),
    ids(EACCES, "IDUS_ERROR_EACCES|Permission denied"),
    ids(EBUSY, "IDUS_ERROR_EBUSY|Device or resource busy"),
    ids(EEXIST, "IDUS_ERROR_EEXIST|File exists"),
    ids(ENOTDIR, "IDUS_ERROR_ENOTDIR|Not a directory"),
    ids(EISDIR, "IDUS_ERROR_EISDIR|Is a directory"),
    ids(EINVAL, "IDUS_ERROR_EINVAL|Invalid argument"),
    ids(EFBIG, "IDUS_ERROR_EFBIG|File too large"),
    ids(ENOSPC, "IDUS_ERROR_ENOSPC|No space left on device"),
    ids(EROFS, "IDUS_ERROR_EROFS|Read-only file system"),
    ids(ENAMETOOLONG, "IDUS_ERROR_ENAMETOOLONG|File name too long"),
    ids(ENOTEMPTY, "IDUS_ERROR_ENOTEMPTY|Directory not empty"),
    ids(ELOOP, "IDUS_ERROR_ELOOP|Too many levels of symbolic links"),
    ids(EADDRNOTAVAIL, "IDUS_ERROR_EADDRNOTAVAIL|Cannot assign requested address"),
    ids(ECONNABORTED, "IDUS_ERROR_ECONNABORTED|Connection aborted"),
    ids(ECONNRESET, "IDUS_ERROR_ECONNRESET|Connection reset by peer"),
    ids(ETIMEDOUT, "IDUS_ERROR_ETIMEDOUT|Connection timed out"),
    ids(ECONNREFUSED, "IDUS_ERROR_ECONNREFUSED|Connection refused"),
    ids(EHOSTDOWN, "IDUS_ERROR_EHOSTDOWN|Host is down"),
    ids(EHOSTUNREACH, "IDUS_ERROR_EHOSTUNREACH|No route to host"),
    ids(ENOMEDIUM, "IDUS_ERROR_ENOMEDIUM|No medium found"),
};

// Own numbers not listed (25, 26, 29 to 92 among them) give the unknown text.
constexpr TextEntry kOwnTexts[] = {
    ids(0, "IDUS_ERROR_QOR_SUCCESS|Success"),
    ids(1, "IDUS_ERROR_QOR_UNSPEC|Unspecified error"),
    err(2, ENOMEM),
    ids(3, "IDUS_ERROR_QOR_READ|Read error"),
    ids(4, "IDUS_ERROR_QOR_WRITE|Write error"),
    ids(5, "IDUS_ERROR_QOR_LASTERR_SUPPORT|Last error unsupported"),
    ids(6, "IDUS_ERROR_QOR_EOF|End of file"),
    ids(7, "IDUS_ERROR_QOR_FILE_CORRUPTED|File is corrupted"),
    ids(8, "IDUS_ERROR_QOR_INSUFFICIENT_BUFFER|Insufficient buffer"),
    ids(9, "IDUS_ERROR_QOR_NOTHING_TODO|Nothing to do"),
    err(10, EINVAL),
    err(11, ENOENT),
    ids(12, "IDUS_ERROR_QOR_PATH_NOT_FOUND|Path not found"),
    err(13, EACCES),
    ids(14, "IDUS_ERROR_QOR_SHARING_VIOLATION|Sharing violation"),
    err(15, ETIMEDOUT),
    err(16, EAGAIN),
    err(17, EINTR),
    ids(18, "IDUS_ERROR_QOR_NOMODMAPDIR|Modules mapping directory not found"),
    ids(19, "IDUS_ERROR_QOR_LOCK_VIOLATION|Lock violation"),
    err(20, EEXIST),
    lit(21, "Stream not ready"),
    err(22, EFBIG),
    err(23, ECONNREFUSED),
    ids(24, "IDUS_ERROR_QOR_DLOPEN|Cannot load library"),
    err(27, ECONNRESET),
    ids(28, "IDUS_ERROR_QOR_CONN_CLOSED|Connection closed"),
    ids(2000, "IDUS_ERROR_QOR_SCANNER_UNSPEC|Unspecified scanner error"),
    ids(2001, "IDUS_ERROR_QOR_SCANNER_NOT_INITIALIZED|Scanner not initialized"),
    ids(2002, "IDUS_ERROR_QOR_SCANNER_CALL|Error in scanner call"),
    ids(2003, "IDUS_ERROR_QOR_SCANNER_NOT_FOUND|Scanner not found"),
};

// Each of these strings serves two or more rows of kResultTexts. They are not always the string of
// the own number of like meaning: kSharingViolation reads "File sharing violation", while own
// number 14 has another identifier and reads "Sharing violation".
constexpr char kFileOpen[] = "IDUS_ERROR_QOR_FILE_OPEN|Cannot open file";
constexpr char kFileCorrupted[] = "IDUS_ERROR_QOR_FILE_CORRUPTED|File is corrupted";
constexpr char kReadError[] = "IDUS_ERROR_QOR_READ|Read error";
constexpr char kNotInitialized[] = "IDUS_ERROR_QOR_NOT_INITIALIZED|Not initialized";
constexpr char kSharingViolation[] = "IDUS_ERROR_QOR_FILE_SHARING_VIOLATION|File sharing violation";
constexpr char kPathNotFound[] = "IDUS_ERROR_QOR_PATH_NOT_FOUND|Path not found";

// Unlisted result codes give the text of own number 2002.
constexpr TextEntry kResultTexts[] = {
    ids(0, "IDUS_ERROR_QOR_SUCCESS|Success"),
    lit(5000, "Veltra error"),
    lit(5001, "Exception"),
    ids(6000, kFileCorrupted),
    ids(6001, "IDUS_ERROR_QOR_MODULE_NOT_COMPATIBLE|Module not compatible"),
    err(6002, ENOENT),
    err(6003, ENOMEM),
    lit(6004, "Module changed"),
    ids(6005, kFileOpen),
    lit(6006, "Invalid application type"),
    lit(6007, "Module already loaded"),
    lit(6008, "Module already attached"),
    lit(7000, "Not supported"),
    lit(7001, "Module init"),
    err(7002, ENOMEM),
    ids(7003, kFileOpen),
    ids(7004, "IDUS_ERROR_QOR_FILE_READ|Cannot read from file"),
    ids(7005, "IDUS_ERROR_QOR_FILE_WRITE|Cannot write to file"),
    ids(7006, "IDUS_ERROR_QOR_SWAPFILE_CREATE|Cannot create swapfile"),
    ids(7007, "IDUS_ERROR_QOR_SWAPFILE_DELETE|Cannot delete swapfile"),
    ids(7008, "IDUS_ERROR_QOR_FILE_SEEK|Cannot seek in file"),
    ids(7009, "IDUS_ERROR_QOR_INSUFFICIENT_BUFFER|Insufficient buffer"),
    err(7010, EINVAL),
    err(7011, EINVAL),
    err(7012, EINVAL),
    lit(7013, "Failed"),
    ids(7014, "IDUS_ERROR_QOR_INVALID_SIGNATURE|Invalid signature"),
    ids(7015, kNotInitialized),
    ids(7016, "IDUS_ERROR_QOR_NOT_FOUND|Not found"),
    lit(7017, "No more"),
    ids(7018, "IDUS_ERROR_QOR_FILE_ACCESS_DENIED|File access denied"),
    ids(7019, kSharingViolation),
    ids(7020, kPathNotFound),
    ids(7021, "IDUS_ERROR_QOR_FILE_LOCK_VIOLATION|File lock violation"),
    err(7022, ETIMEDOUT),
    ids(7500, kReadError),
    ids(7501, kReadError),
    ids(8000, "IDUS_ERROR_QOR_MISSING_SCANNER|Scanner is missing"),
    ids(9000, kFileOpen),
    ids(9001, kReadError),
    ids(9002, "IDUS_ERROR_QOR_WRITE|Write error"),
    lit(9003, "Stream encode"),
    lit(9004, "Stream decode"),
    lit(9005, "Stream opened"),
    err(9006, EACCES),
    lit(9007, "Stream not opened"),
    lit(9008, "Stream not ready"),
    ids(9009, kSharingViolation),
    lit(9010, "Stream not found"),
    ids(9011, kPathNotFound),
    lit(9500, "Session invalid type"),
    lit(10000, "Arch open"),
    lit(10001, "Arch EOA"),
    lit(10002, "Arch error"),
    lit(10003, "Arch unknown method"),
    lit(10004, "Arch CRC"),
    lit(10005, "Arch write"),
    lit(10006, "Arch memory"),
    lit(10007, "Arch wrong password"),
    lit(10008, "Arch broken file"),
    lit(10009, "Arch CRC or password"),
    lit(10010, "Arch not arch"),
    lit(10011, "Arch read"),
    lit(10012, "Arch broken archive"),
    lit(10013, "Arch no next vol"),
    lit(10014, "Arch bad archive"),
    lit(10015, "Arch no unpacker"),
    lit(10016, "Arch unpack error"),
    lit(10017, "Arch unsupported option"),
    lit(10018, "Arch cannot perform action"),
    lit(10019, "Arch error updating archive"),
    lit(10020, "Arch EOA error"),
    lit(10021, "Arch too many levels"),
    lit(11000, "Packet type mismatch"),
    err(11001, ENOMEM),
    lit(11002, "Packet no such attribute"),
    lit(11003, "Packet buffer too small"),
    lit(11004, "Packet unknown type"),
    lit(11005, "Packet give length"),
    lit(11006, "Packet import failed"),
    lit(11007, "Packet unknown format"),
    lit(11008, "Packet readonly"),
    lit(11009, "Packet not tree"),
    lit(11500, "Engine open error"),
    err(11501, EFBIG),
    err(11502, ETIMEDOUT),
    lit(12000, "Action error"),
    lit(12001, "Action error locked"),
    lit(12002, "Action error access denied"),
    lit(12003, "Action error file already exists"),
    lit(12004, "Action invalid"),
    lit(12005, "Action unable clean"),
    lit(12006, "Action clean restart needed"),
    lit(12007, "Action arch register"),
    lit(12008, "Action arch update"),
    lit(12009, "Action quarantine error"),
    lit(12010, "Action no cleaner"),
    lit(12011, "Action arch update parent"),
    lit(12012, "Action deferred"),
    lit(12200, "Action error register"),
    lit(12201, "Action error register not admin"),
    lit(12202, "Action error register not fixed"),
    lit(13000, "Firewall rules error"),
    lit(13001, "Invalid firewall info class"),
    lit(13002, "Invalid firewall xml"),
    err(14001, ENOSPC),
    lit(14002, "Brume storage out of range"),
    lit(14003, "Brume storage needs alloc"),
    ids(14004, kFileOpen),
    ids(14005, kFileOpen),
    lit(14006, "Brume cache not opened"),
    lit(14007, "Brume cache doesn't exist"),
    lit(14008, "Brume cache already exists"),
    err(14009, ENOSPC),
    err(14010, EFBIG),
    ids(14011, kFileCorrupted),
    lit(14012, "Brume cache exception"),
    lit(14013, "Brume cannot add object"),
    err(14014, ENOENT),
    lit(14015, "Brume object rejected"),
    ids(15000, kNotInitialized),
    err(15001, ENOSPC),
    lit(16001, "ZAL reload modules exception"),
};

// Searches from the front, so the rows need no order, but with a duplicate code the later row
// would never be found. N comes from the array itself, so a table can grow without a count or an
// end marker to keep in step.
template <size_t N>
const TextEntry *find_entry(const TextEntry (&table)[N], int code) {
  for (const auto &e : table)
    if (e.code == code) return &e;
  return nullptr;
}

// Turns a found row into text, partly by way of qor_errno_text, which calls back here for values
// in kErrnoTexts. Own number 2 finds its err row, goes to qor_errno_text(ENOMEM), finds an ids row
// there and ends in translate_ids. The nesting stops there because kErrnoTexts holds no err rows.
const char *entry_text(const TextEntry &e) {
  switch (e.from) {
    case From::Literal:
      return e.text;
    case From::Ids:
      return translate_ids(e.text);
    case From::Errno:
      break;
  }
  return qor_errno_text(static_cast<unsigned>(e.errno_value));
}

// The system's text of an errno value. glibc formats values it does not
// know into a per-thread buffer, so those are kept in a process-wide table.
const char *system_errno_text(int value) {
  // strerrordesc_np gives null for a value glibc does not know. For a known value strerror returns
  // a lasting string that can be handed out directly; values such as 200 or -77 go on to the table
  // below.
  if (strerrordesc_np(value)) return strerror(value);
  static std::mutex mutex;
  // Allocated once and never freed, so texts handed out stay readable even while static objects
  // are destroyed at exit. Entries are never erased, and the map keeps its elements in place when
  // it rehashes, so an earlier c_str() survives later insertions.
  static auto *texts = new std::unordered_map<int, std::string>;
  // Covers the lookup and the insertion together, so two threads asking for the same new value end
  // up with one entry and the same pointer.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = texts->find(value);
  if (it == texts->end()) {
    char buf[64];
    // This is the GNU strerror_r, which returns the text and may leave buf unused, so its result
    // is taken and not buf. The map's string is a copy, made before buf goes out of scope.
    it = texts->emplace(value, strerror_r(value, buf, sizeof buf)).first;
  }
  return it->second.c_str();
}

}  // namespace

const char *qor_errno_text(unsigned errno_value) {
  // Undoes the conversion to unsigned at the call: -77 arrives as 4294967219 and becomes -77
  // again, so the text is "Unknown error -77" and not one with a huge number.
  const int value = static_cast<int>(errno_value);
  if (const TextEntry *e = find_entry(kErrnoTexts, value)) return entry_text(*e);
  return system_errno_text(value);
}

const char *qor_errcode_text(int code) {
  if (const TextEntry *e = find_entry(kOwnTexts, code)) return entry_text(*e);
  return translate_ids(kUnknownText);
}

// Own numbers are not looked up by their value here: result 1 is not in kResultTexts and reads
// "Error in scanner call", not the "Unspecified error" of own number 1.
const char *qor_result_text(int code) {
  if (const TextEntry *e = find_entry(kResultTexts, code)) return entry_text(*e);
  return qor_errcode_text(kScannerCallError);
}

// The kind decides which numbering the code belongs to, and the same code can read differently
// under each: 28 is "Connection closed" as an own number, but as a result it is unlisted and reads
// "Error in scanner call".
const char *qor_error_text(u64 packed) {
  const int code = qor_lasterr_code_of(packed);
  switch (qor_lasterr_kind_of(packed)) {
    case QOR_KIND_ERRNO:
      return qor_errno_text(static_cast<unsigned>(code));
    case QOR_KIND_GAI:
      // These codes are caught before gai_strerror so that they get localisable texts, EAI_MEMORY
      // through the same row as ENOMEM. Other resolver codes keep the C library's wording.
      if (code == EAI_NONAME || code == EAI_NODATA)
        return translate_ids("IDUS_ERROR_HOST_NOT_FOUND|Host not found");
      if (code == EAI_MEMORY) return qor_errno_text(ENOMEM);
      return gai_strerror(code);
    case QOR_KIND_OWN:
      return qor_errcode_text(code);
    case QOR_KIND_RESULT:
      return qor_result_text(code);
    default:
      // An unknown kind gives this text whatever its code: kind 7 with code 0 reads "Cannot
      // allocate memory".
      return qor_errno_text(ENOMEM);
  }
}
