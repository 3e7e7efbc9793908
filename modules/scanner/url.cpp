// URL lists, URL evaluation, URL reports and the phishing switch of our
// scanner, with a short record of the latest calls.
#include "modules/scanner/url.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/protect/web/idn_host.h"
#include "daemon/protect/web/url_split.h"
#include "platform/charset.h"

namespace {

// The record keeps the latest calls only, each line cut, so that no URL a
// client asked about stays in the scanner beyond a few dozen calls.
constexpr size_t kRecordedCalls = 64;
constexpr size_t kRecordedLineBytes = 512;

std::mutex record_lock;
std::deque<std::string> &record() {
  static std::deque<std::string> calls;
  return calls;
}

void keep(std::string line) {
  if (line.size() > kRecordedLineBytes) line.resize(kRecordedLineBytes);
  std::lock_guard<std::mutex> hold(record_lock);
  std::deque<std::string> &calls = record();
  if (calls.size() == kRecordedCalls) calls.pop_front();
  calls.push_back(std::move(line));
}

// Records word, the URL ("(none)" for none) cut so that the line stays
// within kRecordedLineBytes, and the tail when there is one.
void note(const char *word, const char *url, const std::string &tail = std::string()) {
  std::string line = word;
  line += ' ';
  const char *shown = url ? url : "(none)";
  const size_t room = kRecordedLineBytes - line.size() - (tail.empty() ? 0 : tail.size() + 1);
  line.append(shown, strnlen(shown, room));
  if (!tail.empty()) line += ' ' + tail;
  keep(std::move(line));
}

bool acceptable_entry(const char *url) {
  if (!url || !*url) return false;
  for (const char *p = url; *p; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return false;
  return true;
}

// Schemes a browser also reads without "//" ("http:host"), as it does with
// more slashes or backslashes than two.
bool is_web_scheme(const char *url, size_t length) {
  for (const char *scheme : {"http", "https", "ftp", "ws", "wss"})
    if (strlen(scheme) == length && strncasecmp(url, scheme, length) == 0) return true;
  return false;
}

// The text after the scheme and the slashes after it; the text itself when
// it has no scheme (a ':' that ends a user name or a host does not start
// "://").
const char *after_scheme(const char *url) {
  const char *separator = nullptr;
  url_split(url, nullptr, &separator, nullptr, nullptr, nullptr, nullptr);
  const char *rest = separator ? separator + 3 : nullptr;
  if (!rest) {
    const size_t first = strcspn(url, "/:");
    if (url[first] != ':' || !is_web_scheme(url, first)) return url;
    rest = url + first + 1;
  }
  while (*rest == '/' || *rest == '\\') ++rest;
  return rest;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" with two hex digits decoded, and the escapes the decoding forms,
// so that an escape of an escape is read as a lenient peer would read it; a
// "%" that starts no escape stays. Each character goes onto the output,
// where it may complete an escape with what is before it: one pass.
std::string percent_decoded(const std::string &text) {
  if (text.find('%') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    while (out.size() >= 3 && out[out.size() - 3] == '%') {
      const int high = hex_value(out[out.size() - 2]);
      const int low = hex_value(out.back());
      if (high < 0 || low < 0) break;
      out.resize(out.size() - 3);
      out += static_cast<char>(high << 4 | low);
    }
  }
  return out;
}

// Letters lower-cased: ASCII by rule, the rest by towlower as the label
// decoder does; bytes that are not UTF-8 stay.
std::string folded(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(tolower(byte));
      ++i;
      continue;
    }
    size_t length = 0;
    const u32 point = Utf8DecodeChar(text.c_str() + i, &length);
    if (length == 0) length = 1;
    const wint_t lower = towlower(static_cast<wint_t>(point));
    const wchar_t wide[] = {static_cast<wchar_t>(lower), 0};
    char encoded[8];
    if (lower != point && lower <= 0xFFFF && WcsToUtf8(wide, encoded, sizeof encoded))
      out += encoded;
    else
      out.append(text, i, length);
    i += length;
  }
  return out;
}

// url as a browser reads it: without tabs and line breaks anywhere.
std::string without_tabs_and_breaks(const char *url) {
  std::string text;
  for (const char *at = url;; ++at) {
    const size_t run = strcspn(at, "\t\n\r");
    text.append(at, run);
    at += run;
    if (!*at) return text;
  }
}

// Whether a browser takes host, as written after the user-info and up to
// the end of the authority: decoded, it holds no space, no control
// character and no delimiter but the port's ':' and an IPv6 literal's.
bool browser_takes(std::string host) {
  const bool literal = !host.empty() && host[0] == '[';
  const size_t port = literal ? host.find(']') : host.find(':');
  if (port != std::string::npos) host.resize(literal ? port + 1 : port);
  // Refused: every byte up to the space (a NUL ends the scan early), DEL
  // and the delimiters.
  std::string refused = "\x7F/\\@?#";
  for (char c = 1; c <= ' '; ++c) refused += c;
  if (!literal) refused += ':';
  const std::string decoded = percent_decoded(host);
  return strcspn(decoded.c_str(), refused.c_str()) == decoded.size();
}

// The host a browser reaches for url, in one form for comparing: the
// user-info and the port removed, escapes decoded, letters lower-cased,
// "xn--" labels decoded, trailing root dots dropped. A decoded delimiter
// ('@', '/', ':', a NUL) splits the host again as a lenient peer would, and
// decoded tabs and line breaks are dropped; taken says whether a browser
// would take the host at all.
struct Host {
  std::string name;
  bool taken = false;
  std::string rest;  // the text after the authority
};

Host canonical_host(const char *url) {
  const std::string text = without_tabs_and_breaks(url);
  const char *authority = after_scheme(text.c_str());
  const size_t length = strcspn(authority, "/\\?#");
  Host out;
  out.rest = authority + length;
  const char *at = static_cast<const char *>(memrchr(authority, '@', length));
  const char *start = at ? at + 1 : authority;
  out.taken = browser_takes(std::string(start, authority + length));
  std::string host = percent_decoded(std::string(start, authority + length));
  host.resize(strlen(host.c_str()));
  const size_t user_end = host.rfind('@');
  if (user_end != std::string::npos) host.erase(0, user_end + 1);
  const size_t path = host.find_first_of("/\\?#");
  if (path != std::string::npos) host.resize(path);
  host = without_tabs_and_breaks(host.c_str());
  // An IPv6 literal keeps its colons up to the ']'.
  const size_t port = !host.empty() && host[0] == '[' ? host.find(']') + 1 : host.find(':');
  if (port != 0 && port < host.size()) host.resize(port);
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = folded(host);
  if (char *decoded = idn_host_decode(host.c_str())) {
    host = folded(decoded);
    free(decoded);
  }
  out.name = host;
  return out;
}

// host is domain or one of its sub-domains, whole labels only.
bool within(const std::string &host, const std::string &domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  const size_t tail = host.size() - domain.size();
  return host.compare(tail, domain.size(), domain) == 0 && (tail == 0 || host[tail - 1] == '.');
}

// What follows the authority, as a path from "/" on.
std::string path_of(const std::string &rest) {
  return !rest.empty() && (rest[0] == '/' || rest[0] == '\\') ? rest : "/" + rest;
}

// Whether an entry matches the URL, both in their canonical form (the URL's
// is made once for a whole list).
bool entry_matches(const Host &listed, const Host &host, ScannerUrlListKind kind) {
  if (kind == SCANNER_URL_LIST_ALLOWS && !host.taken) return false;
  if (listed.rest.empty()) return within(host.name, listed.name);
  // An entry with a path names one host and the paths under it.
  const std::string prefix = path_of(listed.rest);
  return !listed.name.empty() && host.name == listed.name &&
         path_of(host.rest).compare(0, prefix.size(), prefix) == 0;
}

// A list of entries in their canonical form. Entries are added under the
// list's own lock until it is finished; from then on they never change, so
// matches read them without a lock, side by side.
struct UrlList {
  ScannerUrlListKind kind = SCANNER_URL_LIST_BLOCKS;
  std::mutex lock;
  std::vector<Host> entries;
  bool failed = false;
  std::atomic<bool> finished{false};
};

// The lists still open, by the handle given out. The registry's lock is
// held only to find, add or drop a handle; a list being matched lives on
// until its last match ends, even when it is freed meanwhile. Handles are
// numbers never given out twice, not addresses: a new list may take a
// freed list's memory, and a freed handle must not name it.
std::mutex registry_lock;
uintptr_t next_handle = 0x1000;
std::map<const void *, std::shared_ptr<UrlList>> &lists() {
  static std::map<const void *, std::shared_ptr<UrlList>> open;
  return open;
}

std::shared_ptr<UrlList> find_list(const void *handle) {
  std::lock_guard<std::mutex> hold(registry_lock);
  const auto found = lists().find(handle);
  return found == lists().end() ? nullptr : found->second;
}

}  // namespace

bool scanner_url_entry_matches(const char *entry, const char *url, ScannerUrlListKind kind) {
  if (!entry || !url) return false;
  return entry_matches(canonical_host(entry), canonical_host(url), kind);
}

uint32_t scanner_url_report(const char *text, uint32_t value) {
  note("report", text, std::to_string(value));
  return text ? 0 : 7010;
}

uint32_t scanner_url_evaluate(const char *url, uint32_t flags, uint32_t *verdict,
                              uint32_t *secondary) {
  note("evaluate", url, std::to_string(flags));
  if (!url || !verdict) return 7010;
  const std::string host = canonical_host(url).name;
  if (within(host, kScannerFailingHost)) return SCANNER_URL_EVALUATION_FAILED;
  uint32_t found = 0;
  uint32_t found_secondary = 0;
  if (within(host, kScannerBlacklistHost)) {
    found = SCANNER_URL_VERDICT_BLACKLIST;
    found_secondary = SCANNER_URL_BLACKLIST_SECONDARY;
  } else if (within(host, kScannerRouterHost)) {
    found = SCANNER_URL_VERDICT_ROUTER;
  } else if ((flags & SCANNER_URL_FLAG_PHISHING) && within(host, kScannerPhishingHost)) {
    found = SCANNER_URL_VERDICT_PHISHING;
  } else if ((flags & SCANNER_URL_FLAG_UNWANTED) && within(host, kScannerUnwantedHost)) {
    found = SCANNER_URL_VERDICT_UNWANTED;
  }
  *verdict = found;
  if (secondary) *secondary = found_secondary;
  return 0;
}

uint32_t scanner_phishing_switch(uint32_t on) {
  keep("phishing " + std::to_string(on));
  return 0;
}

uint32_t scanner_url_list_create(const ScannerUrlListOptions *options, void **list) {
  // The size is read first: it says how much of the record there is.
  const bool sized = !options || options->size == sizeof *options;
  const uint32_t kind = options && sized ? options->kind : SCANNER_URL_LIST_BLOCKS;
  keep("list create " + (kind == SCANNER_URL_LIST_ALLOWS   ? std::string("allows")
                         : kind == SCANNER_URL_LIST_BLOCKS ? std::string("blocks")
                                                           : std::to_string(kind)));
  if (!list || !sized || (kind != SCANNER_URL_LIST_ALLOWS && kind != SCANNER_URL_LIST_BLOCKS))
    return 7010;
  std::shared_ptr<UrlList> made(new (std::nothrow) UrlList);
  if (!made) return 7002;
  made->kind = static_cast<ScannerUrlListKind>(kind);
  std::lock_guard<std::mutex> hold(registry_lock);
  void *handle = reinterpret_cast<void *>(next_handle);
  next_handle += 0x10;
  lists()[handle] = std::move(made);
  *list = handle;
  return 0;
}

uint32_t scanner_url_list_add(void *list, const char *url) {
  note("list add", url);
  const std::shared_ptr<UrlList> l = find_list(list);
  if (!l) return 7010;
  const bool acceptable = acceptable_entry(url);
  Host entry;
  if (acceptable) entry = canonical_host(url);
  std::lock_guard<std::mutex> hold(l->lock);
  if (l->finished.load()) return 7010;
  if (!acceptable) {
    l->failed = true;
    return 7010;
  }
  l->entries.push_back(std::move(entry));
  return 0;
}

uint32_t scanner_url_list_finish(void *list) {
  keep("list finish");
  const std::shared_ptr<UrlList> l = find_list(list);
  if (!l) return 7010;
  std::lock_guard<std::mutex> hold(l->lock);
  if (l->failed) return 7010;
  l->finished.store(true, std::memory_order_release);
  return 0;
}

uint32_t scanner_url_list_match(void *list, const char *url, int32_t *index) {
  note("list match", url);
  const std::shared_ptr<UrlList> l = find_list(list);
  if (!l || !url || !index) return 7010;
  if (!l->finished.load(std::memory_order_acquire)) return 7015;
  *index = -1;
  const Host host = canonical_host(url);
  for (size_t i = 0; i < l->entries.size(); ++i) {
    if (entry_matches(l->entries[i], host, l->kind)) {
      *index = static_cast<int32_t>(i);
      break;
    }
  }
  return 0;
}

uint32_t scanner_url_list_free(void *list) {
  keep("list free");
  std::lock_guard<std::mutex> hold(registry_lock);
  return lists().erase(list) ? 0 : 7010;
}

extern "C" uint64_t scanner_url_calls(char *out, uint64_t size) {
  std::string calls;
  {
    std::lock_guard<std::mutex> hold(record_lock);
    for (const std::string &line : record()) calls += line + "\n";
  }
  if (out && size) {
    const size_t n = calls.size() < size - 1 ? calls.size() : size - 1;
    memcpy(out, calls.data(), n);
    out[n] = '\0';
  }
  return calls.size() + 1;
}

extern "C" void scanner_url_calls_clear() {
  std::lock_guard<std::mutex> hold(record_lock);
  record().clear();
}
