// URL lists, URL evaluation, URL reports and the phishing switch of our
// scanner, with the record of every call.
#include "modules/scanner/url.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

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

const char *without_scheme(const char *url) {
  const char *sep = strstr(url, "://");
  return sep ? sep + 3 : url;
}

size_t host_length(const char *rest) { return strcspn(rest, "/:?#"); }

bool same_ignoring_case(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool acceptable_entry(const char *url) {
  if (!url || !*url) return false;
  for (const char *p = url; *p; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return false;
  return true;
}

bool host_is(const char *url, const char *host) {
  const char *rest = without_scheme(url);
  const size_t length = host_length(rest);
  const size_t want = strlen(host);
  if (length < want) return false;
  const char *tail = rest + length - want;
  return same_ignoring_case(tail, host, want) && (length == want || tail[-1] == '.');
}

}  // namespace

bool scanner_url_entry_matches(const char *entry, const char *url) {
  if (!entry || !url || !*entry) return false;
  const char *pattern = without_scheme(entry);
  if (!*pattern) return false;
  if (!strchr(pattern, '/')) return host_is(url, pattern);
  const char *rest = without_scheme(url);
  const size_t pattern_host = host_length(pattern);
  const size_t length = strlen(pattern);
  if (strlen(rest) < length) return false;
  return same_ignoring_case(rest, pattern, pattern_host) &&
         memcmp(rest + pattern_host, pattern + pattern_host, length - pattern_host) == 0;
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
