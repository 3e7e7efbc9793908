// URL lists, URL evaluation, URL reports and the phishing switch of our
// scanner, with the record of every call.
#include "modules/scanner/url.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "daemon/protect/web/idn_host.h"
#include "daemon/protect/web/url_split.h"
#include "platform/charset.h"

namespace {

struct UrlList {
  std::vector<std::string> entries;
  bool finished = false;
  bool failed = false;
};

std::mutex lock;
// The lists still open and the record go with the library.
struct Live {
  std::set<UrlList *> lists;
  ~Live() {
    for (UrlList *l : lists) delete l;
  }
};
std::set<UrlList *> &lists() {
  static Live live;
  return live.lists;
}
std::string &record() {
  static std::string calls;
  return calls;
}

void note(const std::string &line) { record() += line + "\n"; }

std::string text_or_none(const char *text) { return text ? text : "(none)"; }

UrlList *as_list(void *list) {
  auto *l = static_cast<UrlList *>(list);
  return lists().count(l) ? l : nullptr;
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

// Every "%" with two hex digits decoded, again until nothing changes, so
// that an escape of an escape is read as a lenient peer would read it; a
// "%" that starts no escape stays.
std::string percent_decoded(std::string text) {
  for (bool changed = true; changed;) {
    changed = false;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      const int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
      const int low = high < 0 ? -1 : hex_value(text[i + 2]);
      if (low < 0) {
        out += text[i];
        continue;
      }
      out += static_cast<char>(high << 4 | low);
      i += 2;
      changed = true;
    }
    text.swap(out);
  }
  return text;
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

// The host a browser reaches for url, in one form for comparing: the
// user-info and the port removed, escapes decoded, letters lower-cased,
// "xn--" labels decoded, trailing root dots dropped, tabs and line breaks
// dropped as a browser drops them. A decoded delimiter ('@', '/', ':', a
// NUL) splits the host again as a lenient peer would.
// rest, when asked for, gets the text after the authority.
std::string canonical_host(const char *url, const char **rest = nullptr) {
  const char *authority = after_scheme(url);
  const size_t length = strcspn(authority, "/\\?#");
  if (rest) *rest = authority + length;
  const char *at = static_cast<const char *>(memrchr(authority, '@', length));
  const char *start = at ? at + 1 : authority;
  std::string host = percent_decoded(std::string(start, authority + length));
  host.resize(strlen(host.c_str()));
  const size_t user_end = host.rfind('@');
  if (user_end != std::string::npos) host.erase(0, user_end + 1);
  const size_t path = host.find_first_of("/\\?#");
  if (path != std::string::npos) host.resize(path);
  host.erase(std::remove_if(host.begin(), host.end(),
                            [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
             host.end());
  // An IPv6 literal keeps its colons up to the ']'.
  const size_t port = !host.empty() && host[0] == '[' ? host.find(']') + 1 : host.find(':');
  if (port != 0 && port < host.size()) host.resize(port);
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = folded(host);
  if (char *decoded = idn_host_decode(host.c_str())) {
    host = folded(decoded);
    free(decoded);
  }
  return host;
}

// host is domain or one of its sub-domains, whole labels only.
bool within(const std::string &host, const std::string &domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  const size_t tail = host.size() - domain.size();
  return host.compare(tail, domain.size(), domain) == 0 && (tail == 0 || host[tail - 1] == '.');
}

bool host_is(const char *url, const char *host) { return within(canonical_host(url), host); }

// What follows the authority, as a path from "/" on.
std::string path_of(const char *rest) {
  return *rest == '/' || *rest == '\\' ? std::string(rest) : "/" + std::string(rest);
}

}  // namespace

bool scanner_url_entry_matches(const char *entry, const char *url) {
  if (!entry || !url) return false;
  const char *entry_rest = nullptr;
  const char *url_rest = nullptr;
  const std::string domain = canonical_host(entry, &entry_rest);
  const std::string host = canonical_host(url, &url_rest);
  if (!*entry_rest) return within(host, domain);
  // An entry with a path names one host and the paths under it.
  const std::string prefix = path_of(entry_rest);
  return !domain.empty() && host == domain &&
         path_of(url_rest).compare(0, prefix.size(), prefix) == 0;
}

uint32_t scanner_url_report(const char *text, uint32_t value) {
  std::lock_guard<std::mutex> hold(lock);
  note("report " + text_or_none(text) + " " + std::to_string(value));
  return text ? 0 : 7010;
}

uint32_t scanner_url_evaluate(const char *url, uint32_t flags, uint32_t *verdict,
                              uint32_t *secondary) {
  {
    std::lock_guard<std::mutex> hold(lock);
    note("evaluate " + text_or_none(url) + " " + std::to_string(flags));
  }
  if (!url || !verdict) return 7010;
  if (host_is(url, kScannerFailingHost)) return SCANNER_URL_EVALUATION_FAILED;
  uint32_t found = 0;
  uint32_t found_secondary = 0;
  if (host_is(url, kScannerBlacklistHost)) {
    found = SCANNER_URL_VERDICT_BLACKLIST;
    found_secondary = SCANNER_URL_BLACKLIST_SECONDARY;
  } else if (host_is(url, kScannerRouterHost)) {
    found = SCANNER_URL_VERDICT_ROUTER;
  } else if ((flags & SCANNER_URL_FLAG_PHISHING) && host_is(url, kScannerPhishingHost)) {
    found = SCANNER_URL_VERDICT_PHISHING;
  } else if ((flags & SCANNER_URL_FLAG_UNWANTED) && host_is(url, kScannerUnwantedHost)) {
    found = SCANNER_URL_VERDICT_UNWANTED;
  }
  *verdict = found;
  if (secondary) *secondary = found_secondary;
  return 0;
}

uint32_t scanner_phishing_switch(uint32_t on) {
  std::lock_guard<std::mutex> hold(lock);
  note("phishing " + std::to_string(on));
  return 0;
}

uint32_t scanner_url_list_create(void **list) {
  std::lock_guard<std::mutex> hold(lock);
  note("list create");
  if (!list) return 7010;
  auto *made = new (std::nothrow) UrlList;
  if (!made) return 7002;
  lists().insert(made);
  *list = made;
  return 0;
}

uint32_t scanner_url_list_add(void *list, const char *url) {
  std::lock_guard<std::mutex> hold(lock);
  note("list add " + text_or_none(url));
  UrlList *l = as_list(list);
  if (!l || l->finished) return 7010;
  if (!acceptable_entry(url)) {
    l->failed = true;
    return 7010;
  }
  l->entries.emplace_back(url);
  return 0;
}

uint32_t scanner_url_list_finish(void *list) {
  std::lock_guard<std::mutex> hold(lock);
  note("list finish");
  UrlList *l = as_list(list);
  if (!l || l->failed) return 7010;
  l->finished = true;
  return 0;
}

uint32_t scanner_url_list_match(void *list, const char *url, int32_t *index) {
  std::lock_guard<std::mutex> hold(lock);
  note("list match " + text_or_none(url));
  UrlList *l = as_list(list);
  if (!l || !url || !index) return 7010;
  if (!l->finished) return 7015;
  *index = -1;
  for (size_t i = 0; i < l->entries.size(); ++i) {
    if (scanner_url_entry_matches(l->entries[i].c_str(), url)) {
      *index = static_cast<int32_t>(i);
      break;
    }
  }
  return 0;
}

uint32_t scanner_url_list_free(void *list) {
  std::lock_guard<std::mutex> hold(lock);
  note("list free");
  UrlList *l = as_list(list);
  if (!l) return 7010;
  lists().erase(l);
  delete l;
  return 0;
}

extern "C" uint64_t scanner_url_calls(char *out, uint64_t size) {
  std::lock_guard<std::mutex> hold(lock);
  const std::string &calls = record();
  if (out && size) {
    const size_t n = calls.size() < size - 1 ? calls.size() : size - 1;
    memcpy(out, calls.data(), n);
    out[n] = '\0';
  }
  return calls.size() + 1;
}

extern "C" void scanner_url_calls_clear() {
  std::lock_guard<std::mutex> hold(lock);
  record().clear();
}
