// The kind-21 companion's entries and its compiled-in tables.
#include "modules/parental/parental.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Answers web-control questions from constant tables while letting a test watch and steer it. The
// operation entry unpacks the arguments for the code and calls the matching function, which
// records the call, then returns a failure set for that code, and only then checks its arguments
// and computes the answer. The record and the failures are the only changing state, shared under
// one mutex with the parental_ functions at the end.
int handle_word;  // the handle every open gives: the tables are constant

// Guards both calls and failures. It is not recursive, so note and failure must not be called
// while it is held.
std::mutex lock;
std::string calls;
std::map<uint32_t, uint32_t> failures;

void note(const std::string &line) {
  std::lock_guard<std::mutex> hold(lock);
  calls += line + "\n";
}

// The answer a test set for code, or 0.
uint32_t failure(uint32_t code) {
  std::lock_guard<std::mutex> hold(lock);
  auto it = failures.find(code);
  return it == failures.end() ? 0 : it->second;
}

// Calls are recorded before their arguments are checked, so a null URL has to be printable.
std::string text_or_none(const char *text) { return text ? text : "(none)"; }

// Whether the URL's host (after any "scheme://", up to '/', ':', '?' or
// '#') is host or a sub-domain of it, without regard to case.
bool host_is(const char *url, const char *host) {
  const char *sep = strstr(url, "://");
  const char *start = sep ? sep + 3 : url;
  const size_t length = strcspn(start, "/:?#");
  const size_t wanted = strlen(host);
  if (length < wanted) return false;
  // Compares the end of the host. For "ads.games.trov.test" the tail starts at 4 and a '.'
  // precedes it, so it matches; "mygames.trov.test" has 'y' there and does not. tail[-1] is read
  // only when the host is longer than wanted.
  const char *tail = start + length - wanted;
  if (strncasecmp(tail, host, wanted) != 0) return false;
  return length == wanted || tail[-1] == '.';
}

struct Rated {
  const char *host;
  // Only the first count entries are meant; the 0 in a one-id row is filler.
  uint16_t ids[2];
  size_t count;
};

constexpr Rated kRated[] = {
    {kParentalGamesHost, {7, 12}, 2},
    {kParentalNewsHost, {3, 0}, 1},
    {kParentalWhiteHost, {12, 0}, 1},
};

const Rated *rated(const char *url) {
  for (const Rated &r : kRated)
    if (host_is(url, r.host)) return &r;
  return nullptr;
}

uint32_t word(const uint8_t *record, size_t offset) {
  // Copied bytewise because a record need not be aligned for a u32; the value is in the machine's
  // own byte order.
  uint32_t w;
  memcpy(&w, record + offset, sizeof w);
  return w;
}

void put(uint8_t *record, size_t offset, uint32_t value) {
  memcpy(record + offset, &value, sizeof value);
}

uint32_t categories(const char *url, uint8_t *answer) {
  note("categories " + text_or_none(url));
  if (const uint32_t failed = failure(PARENTAL_OP_CATEGORIES)) return failed;
  if (!url || !answer) return PARENTAL_BAD_ARGUMENT;
  if (host_is(url, kParentalNoAuthHost)) return PARENTAL_NO_AUTH;
  // Answered before the caller's room is looked at, so growing the buffer never satisfies it.
  if (host_is(url, kParentalHugeHost)) {
    put(answer, 4, 0x80000000u);
    put(answer, 12, 0x80000000u);
    return PARENTAL_TOO_SMALL;
  }
  // An unrated host is no error: n and b are 0 and the call succeeds with an empty answer.
  const Rated *r = rated(url);
  const uint32_t n = r ? static_cast<uint32_t>(r->count) : 0;
  const std::string blob = r ? std::string("blob:") + r->host : "";
  const uint32_t b = static_cast<uint32_t>(blob.size());
  // On entry words 1 and 3 hold the caller's room, on return the counts. Both needs are stored
  // even when only one falls short, so one retry can suit both.
  if (word(answer, 4) < n || word(answer, 12) < b) {
    put(answer, 4, n);
    put(answer, 12, b);
    return PARENTAL_TOO_SMALL;
  }
  put(answer, 4, n);
  put(answer, 12, b);
  // The blob follows the ids directly. For games.trov.test n = 2 and b = 20, so the ids lie at 20
  // to 23, the blob starts at 24 and the answer ends at 44.
  put(answer, 16, 20 + 2 * n);
  for (uint32_t i = 0; i < n; ++i) memcpy(answer + 20 + 2 * i, &r->ids[i], 2);
  memcpy(answer + 20 + 2 * n, blob.data(), b);
  return 0;
}

uint32_t white_listed(const char *url, uint8_t *listed) {
  note("white " + text_or_none(url));
  if (const uint32_t failed = failure(PARENTAL_OP_WHITE_LISTED)) return failed;
  if (!url || !listed) return PARENTAL_BAD_ARGUMENT;
  *listed = host_is(url, kParentalWhiteHost) ? 1 : 0;
  return 0;
}

uint32_t page_from_template(uint32_t style, const char *block, uint64_t block_length,
                            char *page, uint64_t capacity, uint64_t *length) {
  note("template " + std::to_string(style) + " " + std::to_string(block_length));
  if (const uint32_t failed = failure(PARENTAL_OP_PAGE_FROM_TEMPLATE)) return failed;
  if (style != 2 || !block || !page || !length) return PARENTAL_BAD_ARGUMENT;
  // The literal's NUL is left out, so the page is not terminated and *length is its only end mark.
  // It is set before the capacity test, which tells a caller with too little room what to bring.
  const size_t needed = sizeof kParentalTemplatePage - 1;
  *length = needed;
  if (capacity < needed) return PARENTAL_TOO_SMALL;
  memcpy(page, kParentalTemplatePage, needed);
  return 0;
}

// The page names the record's URL (offset word 3) when it ends inside.
uint32_t page_from_record(const uint8_t *record, uint64_t record_length, char *work,
                          uint32_t *size) {
  note("record " + std::to_string(record_length) + " " + std::to_string(size ? *size : 0));
  if (const uint32_t failed = failure(PARENTAL_OP_PAGE_FROM_RECORD)) return failed;
  // 16 bytes are the least that hold word 3, at offsets 12 to 15.
  if (!record || record_length < 16 || !size) return PARENTAL_BAD_ARGUMENT;
  const uint32_t at = word(record, 12);
  // The offset is tested first so that record_length - at cannot wrap. The NUL must lie within the
  // record, because the URL is read below as a C string.
  if (at >= record_length || !memchr(record + at, 0, record_length - at))
    return PARENTAL_BAD_ARGUMENT;
  const std::string page = std::string(kParentalRecordPrefix) +
                           reinterpret_cast<const char *>(record + at) + kParentalRecordSuffix;
  if (*size < page.size()) {
    *size = static_cast<uint32_t>(page.size());
    return PARENTAL_TOO_SMALL;
  }
  // Checked after the size, so a caller may pass a null work with *size 0 just to learn the
  // length.
  if (!work) return PARENTAL_BAD_ARGUMENT;
  memcpy(work, page.data(), page.size());
  *size = static_cast<uint32_t>(page.size());
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  // The kind is tested first, so a wrong kind gives 7000 even when pointers are missing too.
  if (kind != PARENTAL_KIND) return 7000;
  if (!module_dir || !callback || !handle_out) return PARENTAL_BAD_ARGUMENT;
  *handle_out = &handle_word;
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  switch (code) {
    case PARENTAL_OP_REFRESH:
      note("refresh");
      return failure(code);
    case PARENTAL_OP_CATEGORIES: {
      // Read in a statement of its own: C++ does not fix the order in which call arguments are
      // evaluated, and two va_arg reads in one call could swap.
      auto url = __builtin_va_arg(args, const char *);
      return categories(url, __builtin_va_arg(args, uint8_t *));
    }
    case PARENTAL_OP_WHITE_LISTED: {
      auto url = __builtin_va_arg(args, const char *);
      return white_listed(url, __builtin_va_arg(args, uint8_t *));
    }
    case PARENTAL_OP_PAGE_FROM_TEMPLATE: {
      auto style = __builtin_va_arg(args, uint32_t);
      auto block = __builtin_va_arg(args, const char *);
      auto block_length = __builtin_va_arg(args, uint64_t);
      auto page = __builtin_va_arg(args, char *);
      auto capacity = __builtin_va_arg(args, uint64_t);
      return page_from_template(style, block, block_length, page, capacity,
                                __builtin_va_arg(args, uint64_t *));
    }
    case PARENTAL_OP_PAGE_FROM_RECORD: {
      auto record = __builtin_va_arg(args, const uint8_t *);
      auto record_length = __builtin_va_arg(args, uint64_t);
      auto work = __builtin_va_arg(args, char *);
      return page_from_record(record, record_length, work, __builtin_va_arg(args, uint32_t *));
    }
    default:
      return 7000;
  }
}

extern "C" uint64_t parental_calls(char *out, uint64_t size) {
  std::lock_guard<std::mutex> hold(lock);
  if (out && size) {
    // One byte is kept for the NUL: with 10 recorded bytes and size 8, 7 are copied and 11 is
    // returned. A null out or size 0 just asks for the length.
    const size_t n = calls.size() < size - 1 ? calls.size() : size - 1;
    memcpy(out, calls.data(), n);
    out[n] = '\0';
  }
  return calls.size() + 1;
}

extern "C" void parental_calls_clear() {
  // Failures set through parental_fail stay in force.
  std::lock_guard<std::mutex> hold(lock);
  calls.clear();
}

extern "C" void parental_fail(uint32_t code, uint32_t result) {
  std::lock_guard<std::mutex> hold(lock);
  // failure reads a missing entry as 0, so erasing the code brings back the normal answer.
  if (result)
    failures[code] = result;
  else
    failures.erase(code);
}
