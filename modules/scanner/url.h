// The scanner's URL services: URL evaluation against a compiled-in host
// table, URL reports, the phishing switch (scanning-module operations), and
// URL lists (web-content module, kind 20). The latest calls are recorded,
// one line each and cut, for tests to read through scanner_url_calls;
// nothing else of a URL stays once its call returns. Matches on finished
// lists run side by side.
//
// An entry of a URL list and a URL are compared by the host a browser
// reaches: after the scheme (also "http:" without slashes, or with more
// of them) and any user-info, without the port and trailing root dots,
// with percent escapes decoded (until none is left; a '%' that starts no
// escape stays), letters lower-cased and "xn--" labels decoded, so either
// form of an internationalised name matches the other. An entry matches
// when:
// - nothing follows its host: the URL's host is the entry's host, or ends
//   with '.' and it (a sub-domain on a label boundary);
// - a path follows: the URL's host is the entry's host and the URL's path,
//   from its '/' on, starts with the entry's, byte for byte.
// A URL without a host matches no entry. Tabs and line breaks are removed
// from a URL wherever they stand before it is read, as a browser does.
//
// A list allows or blocks, as its creator says. They differ on a host a
// browser refuses once decoded, one that holds an escaped '/', '\\', '@',
// '?', '#' or ':' (a port's ':' is not escaped), a space or a control
// character: such a URL reaches no host a list of allowed sites names, so no
// entry of a list that allows matches it, while a list that blocks reads the
// host a lenient peer would reach (the text after a decoded '@', up to a
// decoded '/', '\\', '?', '#', ':' or NUL, without decoded tabs and line
// breaks), so that a blocked host cannot pass under such a spelling.
//
// An entry that is empty or holds a space or a control character is
// refused (7010), and the list is then left unfinished; matching on a list
// that is not finished answers 7015.
#pragma once

#include <cstdint>

enum : uint32_t {
  SCANNER_WEB_KIND = 20,
  SCANNER_OP_URL_REPORT = 4082,      // (text, u32 value)
  SCANNER_OP_URL_EVALUATE = 4083,    // (u32 13, u32 0, address, URL, data, u32 flags, u32 12,
                                     //  u32 *verdict, u32 *secondary)
  SCANNER_OP_PHISHING = 4084,        // (u32 on)
  SCANNER_OP_LIST_CREATE = 19200,    // (options, void **list)
  SCANNER_OP_LIST_ADD = 19201,       // (list, URL, options)
  SCANNER_OP_LIST_MATCH = 19202,     // (list, URL, i32 *index)
  SCANNER_OP_LIST_FINISH = 19203,    // (list)
  SCANNER_OP_WEB_REPLACE = 19207,    // (): whether a fresh module replaces the running one
  SCANNER_OP_LIST_FREE = 19210,      // (list)
  SCANNER_WEB_KEEP_RUNNING = 3104,
};

// Evaluation flags and verdicts.
enum : uint32_t {
  SCANNER_URL_FLAG_UNWANTED = 1,
  SCANNER_URL_FLAG_PHISHING = 2,
  SCANNER_URL_VERDICT_UNWANTED = 0x101,
  SCANNER_URL_VERDICT_PHISHING = 0x102,
  SCANNER_URL_VERDICT_ROUTER = 0x103,
  SCANNER_URL_VERDICT_BLACKLIST = 0x1A0,
  // The secondary result given with the black list's verdict.
  SCANNER_URL_BLACKLIST_SECONDARY = 0x5EC,
  // The answer for a URL of the failing host.
  SCANNER_URL_EVALUATION_FAILED = 7101,
};

// The compiled-in hosts the evaluation knows (sub-domains included): a
// potentially unwanted site, a phishing site, a hacked router's page, a
// site on the engine's black list, and one whose evaluation fails.
constexpr const char kScannerUnwantedHost[] = "unwanted.trov.test";
constexpr const char kScannerPhishingHost[] = "phishing.trov.test";
constexpr const char kScannerRouterHost[] = "router.trov.test";
constexpr const char kScannerBlacklistHost[] = "blacklist.trov.test";
constexpr const char kScannerFailingHost[] = "failing.trov.test";

enum ScannerUrlListKind : uint32_t {
  SCANNER_URL_LIST_BLOCKS = 0,
  SCANNER_URL_LIST_ALLOWS = 1,
};

// The options of a list's creation (19200): its kind. Without options a
// list blocks.
struct ScannerUrlListOptions {
  uint32_t size;  // sizeof(ScannerUrlListOptions)
  uint32_t kind;  // ScannerUrlListKind
};

// Whether entry of a list of that kind matches url by the rule above.
bool scanner_url_entry_matches(const char *entry, const char *url, ScannerUrlListKind kind);

uint32_t scanner_url_report(const char *text, uint32_t value);
uint32_t scanner_url_evaluate(const char *url, uint32_t flags, uint32_t *verdict,
                              uint32_t *secondary);
uint32_t scanner_phishing_switch(uint32_t on);
// 7010 for options of another size or an unknown kind.
uint32_t scanner_url_list_create(const ScannerUrlListOptions *options, void **list);
uint32_t scanner_url_list_add(void *list, const char *url);
uint32_t scanner_url_list_finish(void *list);
uint32_t scanner_url_list_match(void *list, const char *url, int32_t *index);
uint32_t scanner_url_list_free(void *list);

extern "C" {
// Copies the recorded calls (the latest 64, each line cut to 512 bytes),
// one per line, NUL-terminated and cut to size; returns the bytes the whole
// record needs, its NUL included.
__attribute__((visibility("default"))) uint64_t scanner_url_calls(char *out, uint64_t size);
// Forgets the recorded calls.
__attribute__((visibility("default"))) void scanner_url_calls_clear();
}
