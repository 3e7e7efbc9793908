// Scanning one object: its stream is read through the host's stream
// services in large blocks, every byte, and matched against the compiled-in
// signatures. Our own signatures match anywhere, across block boundaries
// too; the standard test file matches only as the whole object (the string
// at the start, then nothing but its padding, 128 bytes at most). A mail
// carrying our antispam test marker gets its verdict lines as a note.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "modules/scanner/scan.h"
#include "modules/scanner/sessions.h"

namespace {

enum : uint32_t {
  kStreamOpen = 202,
  kStreamClose = 203,
  kStreamRead = 204,
  kStreamGetName = 208,
};
constexpr uint32_t kModeRead = 0x10;
constexpr uint32_t kAlreadyOpen = 9005;
constexpr uint32_t kBufferTooSmall = 7009;
constexpr uint64_t kTestFileMax = 128;
constexpr char16_t kCategory[] = u"test file";
// The result detail of a scan its session stopped.
constexpr uint32_t kStoppedBySession = 1;

bool is_test_file_padding(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x1A;
}

// Most names fit the buffer on the stack; a longer one is asked for again.
std::u16string stream_name(HostCallback host, void *stream) {
  uint16_t first[1024];
  uint64_t units = std::size(first);
  const uint32_t rc = host(kStreamGetName, stream, first, &units, nullptr, nullptr);
  if (rc == 0) {
    first[std::size(first) - 1] = 0;
    return std::u16string(reinterpret_cast<const char16_t *>(first));
  }
  if (rc != kBufferTooSmall || units <= std::size(first) || units >= (1u << 20)) {
    return std::u16string();
  }
  std::vector<uint16_t> name(units);
  if (host(kStreamGetName, stream, name.data(), &units, nullptr, nullptr) != 0) {
    return std::u16string();
  }
  name.back() = 0;
  return std::u16string(reinterpret_cast<const char16_t *>(name.data()));
}

// The first position in [at, end - 32) holding the byte pair, found 32
// at a time; end - 32 or a little past it when there is none, for the
// caller to go on from.
__attribute__((target("avx2"))) const unsigned char *next_pair_avx2(const unsigned char *at,
                                                                   const unsigned char *end,
                                                                   const unsigned char pair[2]) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(pair[0]));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(pair[1]));
  for (; end - at > 32; at += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1));
    const unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(next, second))));
    if (hits) return at + __builtin_ctz(hits);
  }
  return at;
}

// Where the search for our own signatures may stop to compare: when all of
// them begin with the same two bytes, only the positions holding that pair
// (found 32 or 16 at a time), otherwise the positions holding a first byte
// of one.
struct SearchTable {
  bool is_first[256] = {};
  bool common_pair = true;
  unsigned char pair[2] = {};
  bool wide_vectors = false;
  SearchTable() {
    // The module may be loaded without its constructors having run.
    __builtin_cpu_init();
    wide_vectors = __builtin_cpu_supports("avx2");
    uint32_t count = 0;
    const ScannerSignature *table = scanner_signatures(&count);
    for (uint32_t i = 1; i < count; i++) {
      const ScannerSignature &sig = table[i];
      is_first[sig.bytes[0]] = true;
      if (i == 1 && sig.length >= 2) memcpy(pair, sig.bytes, 2);
      common_pair = common_pair && sig.length >= 2 && memcmp(sig.bytes, pair, 2) == 0;
    }
    common_pair = common_pair && count > 1;
  }

  // The first position in [at, end) that may start a signature, or end.
  const unsigned char *Next(const unsigned char *at, const unsigned char *end) const {
    if (!common_pair) {
      while (at < end && !is_first[*at]) at++;
      return at;
    }
    if (wide_vectors) {
      at = next_pair_avx2(at, end, pair);
      if (end - at > 32) return at;
    }
    const __m128i first = _mm_set1_epi8(static_cast<char>(pair[0]));
    const __m128i second = _mm_set1_epi8(static_cast<char>(pair[1]));
    for (; end - at > 16; at += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
      const int hits = _mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second)));
      if (hits) return at + __builtin_ctz(static_cast<unsigned>(hits));
    }
    for (; end - at > 1; at++) {
      if (at[0] == pair[0] && at[1] == pair[1]) return at;
    }
    return end;
  }
};

const SearchTable &search_table() {
  static const SearchTable table;
  return table;
}

// Reads the whole stream and notes each signature found, in order of
// first match. 0, or the host's result of a failed open or read.
class Reader {
 public:
  Reader() {
    const ScannerSignature *table = scanner_signatures(&count_);
    signatures_ = table;
    for (uint32_t i = 1; i < count_; i++) longest_ = std::max(longest_, table[i].length);
  }

  // session: the scan's session, whose host callbacks hear of each block;
  // mail: keep the object's head for MailHead(); search: match the
  // signatures (off, every byte is still read).
  uint32_t Run(HostCallback host, void *stream, const SessionScan &session, bool mail,
               bool search, std::vector<const ScannerSignature *> *found) {
    const uint32_t opened = host(kStreamOpen, stream, kModeRead);
    if (opened != 0 && opened != kAlreadyOpen) return opened;
    keep_mail_head_ = mail;
    search_ = search;
    const uint32_t rc = ReadAll(host, stream, session, found);
    if (opened == 0) host(kStreamClose, stream);
    return rc;
  }

  // The first kScannerMailHead bytes of the last stream read.
  const std::string &MailHead() const { return mail_head_; }

 private:
  uint32_t ReadAll(HostCallback host, void *stream, const SessionScan &session,
                   std::vector<const ScannerSignature *> *found) {
    // One buffer per thread: the carried tail of the previous block, then
    // the block.
    thread_local std::vector<unsigned char> window;
    const size_t carry_room = longest_ - 1;
    window.resize(carry_room + kScannerReadBlock);
    unsigned char head[kTestFileMax];
    size_t carried = 0;
    uint64_t total = 0;
    for (uint32_t blocks = 1;; blocks++) {
      uint64_t done = 0;
      const uint32_t rc = host(kStreamRead, stream, static_cast<int64_t>(total),
                               uint64_t{kScannerReadBlock}, window.data() + carried, &done);
      if (rc != 0) return rc;
      if (done == 0 || done > kScannerReadBlock) break;
      if (total < kTestFileMax) {
        memcpy(head + total, window.data() + carried,
               std::min<uint64_t>(done, kTestFileMax - total));
      }
      if (keep_mail_head_ && total < kScannerMailHead) {
        mail_head_.append(reinterpret_cast<const char *>(window.data() + carried),
                          std::min<uint64_t>(done, kScannerMailHead - total));
      }
      total += done;
      const size_t filled = carried + done;
      if (search_) Match(window.data(), filled, found);
      carried = std::min(carry_room, filled);
      memmove(window.data(), window.data() + filled - carried, carried);
      if (session.session && !scan_session_block(session, blocks)) return kStoppedBySession;
    }
    if (search_ && IsTestFile(head, total)) found->insert(found->begin(), &signatures_[0]);
    return 0;
  }

  // Adds the signatures first seen in data, in the order they appear.
  void Match(const unsigned char *data, size_t length,
             std::vector<const ScannerSignature *> *found) const {
    const SearchTable &table = search_table();
    const unsigned char *end = data + length;
    for (const unsigned char *at = data; found->size() < count_ - 1u; at++) {
      at = table.Next(at, end);
      if (at == end) return;
      for (uint32_t i = 1; i < count_; i++) {
        const ScannerSignature *sig = &signatures_[i];
        if (sig->length > static_cast<size_t>(end - at) || memcmp(at, sig->bytes, sig->length) != 0)
          continue;
        if (std::find(found->begin(), found->end(), sig) == found->end()) found->push_back(sig);
      }
    }
  }

  bool IsTestFile(const unsigned char *head, uint64_t total) const {
    const ScannerSignature &sig = signatures_[0];
    if (total < sig.length || total > kTestFileMax) return false;
    if (memcmp(head, sig.bytes, sig.length) != 0) return false;
    return std::all_of(head + sig.length, head + total, is_test_file_padding);
  }

  const ScannerSignature *signatures_;
  uint32_t count_ = 0;
  uint32_t longest_ = 1;
  bool keep_mail_head_ = false;
  bool search_ = true;
  std::string mail_head_;
};

// The antispam verdict lines for a mail head carrying the marker, or none.
std::string spam_note(const std::string &head) {
  size_t at = 0;
  for (;;) {
    at = head.find(kScannerSpamMarker, at);
    if (at == std::string::npos) return std::string();
    if (at == 0 || head[at - 1] == '\n') break;
    at++;
  }
  const size_t value = at + sizeof kScannerSpamMarker - 1;
  const size_t end = head.find_first_of("\r\n", value);
  const std::string verdict = head.substr(value, end == std::string::npos ? end : end - value);
  return "X-ZORV-AS: " + verdict + "\r\nX-I-ZORV-AS: rated by the test marker\r\n";
}

}  // namespace

uint32_t scanner_scan(Object *object, HostCallback host) {
  void *stream = nullptr;
  uint32_t bytes = 0;
  void **stored = nullptr;
  if (record_get_data(object, SCANNER_ID_STREAM, reinterpret_cast<void **>(&stored), &bytes) == 0 &&
      bytes == sizeof stream) {
    memcpy(&stream, stored, sizeof stream);
  }
  void *named_session = nullptr;
  if (record_get_data(object, SCANNER_ID_SESSION, reinterpret_cast<void **>(&stored), &bytes) == 0 &&
      bytes == sizeof named_session) {
    memcpy(&named_session, stored, sizeof named_session);
  }
  const SessionScan session = scan_session_scan_begin(named_session);
  object->found.clear();
  uint32_t rc = 0;
  std::string note;
  if (stream && host) {
    object->name = stream_name(host, stream);
    int32_t object_class = -1;
    record_get_int(object, SCANNER_ID_OBJECT_CLASS, &object_class);
    const bool mail = object_class == static_cast<int32_t>(kScannerMailClass);
    int32_t search_off = 0;
    record_get_int(object, SCANNER_ID_SEARCH_OFF, &search_off);
    Reader reader;
    rc = reader.Run(host, stream, session, mail, search_off == 0, &object->found);
    if (rc == 0 && mail) note = spam_note(reader.MailHead());
  }
  if (!note.empty()) record_set(object, SCANNER_ID_NOTE, note.c_str(), note.size() + 1);
  const bool scanned = stream && host && rc == 0;
  const bool found = scanned && !object->found.empty();
  record_set_int(object, SCANNER_ID_RESULT,
                 !scanned ? SCANNER_RESULT_NOT_SCANNED
                          : found ? SCANNER_RESULT_FOUND : SCANNER_RESULT_CLEAN);
  record_set_int(object, SCANNER_ID_RESULT_DETAIL, static_cast<int32_t>(rc));
  record_set_int(object, SCANNER_ID_COUNT_SCANNED, scanned);
  record_set_int(object, SCANNER_ID_COUNT_FOUND, found);
  record_set_int(object, SCANNER_ID_COUNT_SKIPPED, !scanned);
  record_set_int(object, SCANNER_ID_COUNT_DETECTIONS, static_cast<int32_t>(object->found.size()));
  record_set_int(object, SCANNER_ID_OBJECT_STATE, found);
  if (found) record_set(object, SCANNER_ID_CATEGORY, kCategory, sizeof kCategory);
  if (session.session) scan_session_scan_end(session, scanned, found);
  // Each detection is reported to the host, which fetches its threat
  // record (4017) for the threat log.
  for (size_t i = 0; found && i < object->found.size(); i++) {
    object->reporting = i;
    const ScannerSignature *sig = object->found[i];
    host(SCANNER_REPORT_THREAT, sig->code, uint32_t{0}, sig->threat, static_cast<void *>(object));
  }
  return 0;
}
