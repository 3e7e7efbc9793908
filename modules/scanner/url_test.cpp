// The scanner's URL services: the list matching rule, a list's life with a
// refused entry, the evaluation's host table and the call record.
#include "modules/scanner/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string calls() {
  std::string out(scanner_url_calls(nullptr, 0), '\0');
  scanner_url_calls(out.data(), out.size());
  out.pop_back();
  return out;
}

TEST(UrlEntry, MatchesHostsOnLabelBoundariesAndPrefixes) {
  struct Case {
    const char *entry;
    const char *url;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "http://example.com/", true},
      {"example.com", "https://WWW.Example.COM:8443/x", true},
      {"example.com", "example.com", true},
      {"example.com", "http://badexample.com/", false},
      {"example.com", "http://example.com.evil.net/", false},
      {"example.com", "http://evil.net/?example.com", false},
      {"http://example.com", "ftp://a.example.com/", true},
      {"example.com/private", "http://EXAMPLE.com/private/page", true},
      {"example.com/private", "http://example.com/Private/page", false},
      {"example.com/private", "http://example.com/", false},
      {"https://example.com/a", "http://example.com/a?b", true},
      {"", "http://example.com/", false},
      {"http://", "http://example.com/", false},
  };
  for (const Case &c : cases)
    for (const ScannerUrlListKind kind : {SCANNER_URL_LIST_ALLOWS, SCANNER_URL_LIST_BLOCKS})
      EXPECT_EQ(scanner_url_entry_matches(c.entry, c.url, kind), c.match)
          << c.entry << " / " << c.url << " kind " << kind;
}

// The same host however the URL writes it, and never a longer name that
// merely ends the same way.
TEST(UrlEntry, ComparesTheHostABrowserReaches) {
  struct Case {
    const char *entry;
    const char *url;
    bool match;
  };
  const Case cases[] = {
      {"black.test", "http://black.test./p", true},
      {"black.test", "http://user:pw@black.test/p", true},
      {"black.test", "http://BLACK.test:8080/p", true},
      {"black.test", "http://bl%61ck.test/p", true},
      {"black.test", "http://a.black.test/p", true},
      {"black.test", "http://notblack.test/p", false},
      {"black.test", "http://black.test.example/p", false},
      {"black.test", "http://black.test@evil.example/p", false},
      {"black.test", "http://evil.example/?u=http://black.test/", false},
      {"black.test", "evil.example/?u=http://black.test/", false},
      {"black.test", "user:pw@black.test", true},
      {"black.test", "https://[::1]:443/black.test", false},
      // Escapes: decoded until none is left, a decoded delimiter splits the
      // host again; a '%' that starts no escape stays, so such a host is
      // still under the domain it ends with.
      {"black.test", "http://bl%2561ck.test/p", true},
      {"black.test", "http://black.test%2e/p", true},
      {"black.test", "http://evil.example%40black.test/p", true},
      {"black.test", "http://black.test%2fevil.example/p", true},
      {"black.test", "http://black.test%00.evil.example/p", true},
      {"black.test", "http://black%0a.test/p", true},
      {"black.test", "http://%zz.black.test/p", true},
      {"black.test", "http://bl%6.black.test/p", true},
      {"black.test", "http://black.test%/p", false},
      {"black.test", "http://black.te%zzst/p", false},
      // Slashes a browser skips; a host left empty matches nothing.
      {"black.test", "http:///black.test/p", true},
      {"black.test", "HTTP:\\\\black.test\\p", true},
      {"black.test", "http:black.test/p", true},
      {"black.test", "http:///p", false},
      {"black.test", "http://user@/black.test", false},
      {"black.test", "http://:80/p", false},
      {"black.test", "", false},
      // Internationalised names in either form, on either side.
      {"black.test", "http://xn--black-.test/", true},
      {"black.test", "http://user@XN--BLACK-.test:81/", true},
      {"b\xc3\xbc" "cher.test", "http://xn--bcher-kva.test/", true},
      {"b\xc3\xbc" "cher.test", "http://a.XN--BCHER-KVA.TEST:80/", true},
      {"b\xc3\xbc" "cher.test", "http://b%C3%BCcher.test/", true},
      {"xn--bcher-kva.test", "http://b\xc3\xbc" "cher.test/", true},
      {"xn--bcher-kva.test", "http://bucher.test/", false},
      {"xn--bcher-kva.test", "http://xn--bcher-kva!.test/", false},
      // The entry's own host is read the same way.
      {"Black.Test.", "http://black.test/", true},
      {"black.test:8080", "http://black.test/", true},
      {"[::1]", "http://[::1]:8080/", true},
      // An entry with a path: the one host, then the path byte for byte.
      {"black.test/private", "http://u:p@Black.Test.:81/private/x", true},
      {"black.test/private", "http://bl%61ck.test/Private", false},
      {"black.test/private", "http://a.black.test/private", false},
      {"http://black.test/", "http://black.test", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(scanner_url_entry_matches(c.entry, c.url, SCANNER_URL_LIST_BLOCKS), c.match)
        << c.entry << " / " << c.url;
}

// A host a browser refuses once decoded reaches no allowed site, while a
// block still reads it as a lenient peer would; tabs and line breaks are
// gone before either reads the URL.
TEST(UrlEntry, AnEntryThatAllowsMatchesOnlyAHostABrowserTakes) {
  struct Case {
    const char *entry;
    const char *url;
    bool allows;
    bool blocks;
  };
  const Case cases[] = {
      // Escaped delimiters, spaces and control characters in the host.
      {"white.test", "http://white.test%2F.evil.test/", false, true},
      {"white.test", "http://white.test%2f.evil.test/p", false, true},
      {"white.test", "http://white.test%5C.evil.test/", false, true},
      {"white.test", "http://evil.test%40white.test/", false, true},
      {"white.test", "http://white.test%3F.evil.test/", false, true},
      {"white.test", "http://white.test%23.evil.test/", false, true},
      {"white.test", "http://white.test%3A.evil.test/", false, true},
      {"white.test", "http://a%20.white.test/", false, true},
      {"white.test", "http://white.test%20.evil.test/", false, false},
      {"white.test", "http://white.test%00.evil.test/", false, true},
      {"white.test", "http://wh%0Aite.test/", false, true},
      {"white.test", "http://wh%09ite.test/", false, true},
      {"white.test", "http://a%7F.white.test/", false, true},
      {"white.test", "http://white.test%252F.evil.test/", false, true},
      {"white.test/private", "http://white.test%2F.evil.test/private", false, true},
      // Escapes that leave a host a browser takes, and the delimiters that
      // are the URL's own: user-info, port, an IPv6 literal.
      {"white.test", "http://wh%69te.test/", true, true},
      {"white.test", "http://white.test%2E/", true, true},
      {"white.test", "http://a%2Ewhite.test/", true, true},
      {"white.test", "http://us%40er:p%2Fw@white.test:8080/", true, true},
      {"white.test", "http://white.test:8080/a%2Fb", true, true},
      {"[::1]", "http://[::1]:8080/", true, true},
      // Tabs and line breaks, wherever they stand, are not there.
      {"black.test", "http:\t//black.test/p", true, true},
      {"black.test", "ht\ntp://black.test/p", true, true},
      {"black.test", "http:/\r\n/black.test/p", true, true},
      {"black.test", "http\t:black.test/p", true, true},
      {"black.test", "http://bla\nck.test/p", true, true},
      {"black.test", "http://black.te\tst.\r:8080/p", true, true},
      {"black.test", "http://us\ter@black.test/p", true, true},
      {"black.test/private", "http://black.test/pri\nvate/x", true, true},
      {"black.test", "http://evil.test\t/black.test", false, false},
      {"black.test", "http://black.test\n%2F.evil.test/", false, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(scanner_url_entry_matches(c.entry, c.url, SCANNER_URL_LIST_ALLOWS), c.allows)
        << c.entry << " / " << c.url;
    EXPECT_EQ(scanner_url_entry_matches(c.entry, c.url, SCANNER_URL_LIST_BLOCKS), c.blocks)
        << c.entry << " / " << c.url;
  }
}

TEST(UrlList, MatchesInOrderOnceFinishedAndARefusedEntryLeavesItUnusable) {
  scanner_url_calls_clear();
  void *list = nullptr;
  ASSERT_EQ(scanner_url_list_create(nullptr, &list), 0u);
  EXPECT_EQ(scanner_url_list_add(list, "a.test"), 0u);
  EXPECT_EQ(scanner_url_list_add(list, "b.test"), 0u);
  int32_t index = 7;
  EXPECT_EQ(scanner_url_list_match(list, "http://b.test/", &index), 7015u);
  ASSERT_EQ(scanner_url_list_finish(list), 0u);
  EXPECT_EQ(scanner_url_list_add(list, "c.test"), 7010u);
  EXPECT_EQ(scanner_url_list_match(list, "http://x.b.test/", &index), 0u);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(scanner_url_list_match(list, "http://c.test/", &index), 0u);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(scanner_url_list_free(list), 0u);
  EXPECT_EQ(scanner_url_list_match(list, "http://a.test/", &index), 7010u);

  void *broken = nullptr;
  ASSERT_EQ(scanner_url_list_create(nullptr, &broken), 0u);
  EXPECT_EQ(scanner_url_list_add(broken, "a.test"), 0u);
  for (const char *bad : {"", "a b.test", "a\tb"}) EXPECT_EQ(scanner_url_list_add(broken, bad), 7010u);
  EXPECT_EQ(scanner_url_list_finish(broken), 7010u);
  EXPECT_NE(scanner_url_list_match(broken, "http://a.test/", &index), 0u);
  EXPECT_EQ(scanner_url_list_free(broken), 0u);

  const std::string seen = calls();
  EXPECT_EQ(seen.find("list create blocks\nlist add a.test\nlist add b.test\n"
                      "list match http://b.test/\n"),
            0u)
      << seen;
}

TEST(UrlList, TheCreatorSaysWhetherItAllowsOrBlocks) {
  struct Case {
    ScannerUrlListOptions options;
    int32_t index;  // of the match on http://white.test%2F.evil.test/
  };
  const Case cases[] = {
      {{sizeof(ScannerUrlListOptions), SCANNER_URL_LIST_ALLOWS}, -1},
      {{sizeof(ScannerUrlListOptions), SCANNER_URL_LIST_BLOCKS}, 0},
  };
  for (const Case &c : cases) {
    void *list = nullptr;
    ASSERT_EQ(scanner_url_list_create(&c.options, &list), 0u);
    EXPECT_EQ(scanner_url_list_add(list, "white.test"), 0u);
    ASSERT_EQ(scanner_url_list_finish(list), 0u);
    int32_t index = 7;
    EXPECT_EQ(scanner_url_list_match(list, "http://white.test%2F.evil.test/", &index), 0u);
    EXPECT_EQ(index, c.index) << c.options.kind;
    EXPECT_EQ(scanner_url_list_match(list, "http://white.test/", &index), 0u);
    EXPECT_EQ(index, 0) << c.options.kind;
    EXPECT_EQ(scanner_url_list_free(list), 0u);
  }
  const ScannerUrlListOptions refused[] = {{4, SCANNER_URL_LIST_ALLOWS},
                                           {sizeof(ScannerUrlListOptions), 2}};
  for (const ScannerUrlListOptions &bad : refused) {
    void *list = nullptr;
    EXPECT_EQ(scanner_url_list_create(&bad, &list), 7010u) << bad.size << " " << bad.kind;
    EXPECT_EQ(list, nullptr);
  }
}

TEST(UrlEvaluate, VerdictsFollowTheHostTableAndTheFlags) {
  struct Case {
    std::string url;
    uint32_t flags;
    uint32_t verdict;
  };
  const std::string phishing = std::string("http://") + kScannerPhishingHost + "/login";
  const std::string unwanted = std::string("https://dl.") + kScannerUnwantedHost + "/";
  const std::string router = std::string("http://") + kScannerRouterHost + "/";
  const Case cases[] = {
      {phishing, SCANNER_URL_FLAG_PHISHING, SCANNER_URL_VERDICT_PHISHING},
      {phishing, SCANNER_URL_FLAG_UNWANTED, 0},
      {unwanted, SCANNER_URL_FLAG_UNWANTED | SCANNER_URL_FLAG_PHISHING,
       SCANNER_URL_VERDICT_UNWANTED},
      {unwanted, 0, 0},
      {router, 0, SCANNER_URL_VERDICT_ROUTER},
      {"http://example.com/", 3, 0},
  };
  for (const Case &c : cases) {
    uint32_t verdict = 99, secondary = 99;
    EXPECT_EQ(scanner_url_evaluate(c.url.c_str(), c.flags, &verdict, &secondary), 0u);
    EXPECT_EQ(verdict, c.verdict) << c.url << " " << c.flags;
    EXPECT_EQ(secondary, 0u);
  }
  uint32_t verdict = 0, secondary = 0;
  const std::string listed = std::string("http://www.") + kScannerBlacklistHost + "/";
  EXPECT_EQ(scanner_url_evaluate(listed.c_str(), 0, &verdict, &secondary), 0u);
  EXPECT_EQ(verdict, SCANNER_URL_VERDICT_BLACKLIST);
  EXPECT_EQ(secondary, SCANNER_URL_BLACKLIST_SECONDARY);
  const std::string failing = std::string("http://") + kScannerFailingHost + "/";
  EXPECT_EQ(scanner_url_evaluate(failing.c_str(), 3, &verdict, &secondary),
            SCANNER_URL_EVALUATION_FAILED);
  EXPECT_EQ(scanner_url_evaluate(nullptr, 0, &verdict, nullptr), 7010u);
}

TEST(UrlCalls, ReportsAndSwitchesAreRecordedAndTheCopyIsCut) {
  scanner_url_calls_clear();
  EXPECT_EQ(scanner_url_report("http://a.test/", 5), 0u);
  EXPECT_EQ(scanner_phishing_switch(1), 0u);
  EXPECT_EQ(scanner_phishing_switch(0), 0u);
  EXPECT_EQ(calls(), "report http://a.test/ 5\nphishing 1\nphishing 0\n");
  char small[8];
  EXPECT_EQ(scanner_url_calls(small, sizeof small), calls().size() + 1);
  EXPECT_STREQ(small, "report ");
}

TEST(UrlCalls, TheRecordKeepsOnlyTheLatestCallsEachCut) {
  scanner_url_calls_clear();
  const std::string long_path(64 << 10, 'p');
  uint32_t verdict = 0;
  for (int n = 0; n < 1000; ++n) {
    const std::string url = "http://n" + std::to_string(n) + ".test/" + long_path;
    EXPECT_EQ(scanner_url_report(url.c_str(), 9), 0u);
    EXPECT_EQ(scanner_url_evaluate(url.c_str(), 3, &verdict, nullptr), 0u);
  }
  EXPECT_EQ(scanner_url_report("http://last.test/", 5), 0u);
  EXPECT_LE(scanner_url_calls(nullptr, 0), 64u * 513 + 1);
  std::vector<std::string> lines;
  const std::string all = calls();
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(all.substr(at, end - at));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.back(), "report http://last.test/ 5");
  EXPECT_EQ(lines[lines.size() - 2].compare(0, 30, "evaluate http://n999.test/pppp"), 0);
  for (const std::string &l : lines) EXPECT_LE(l.size(), 512u);
  // A cut URL still ends with the call's value.
  EXPECT_EQ(lines[lines.size() - 3].substr(lines[lines.size() - 3].size() - 2), " 9");
}

TEST(UrlList, MatchesRunSideBySideWhileListsComeAndGo) {
  void *shared = nullptr;
  ASSERT_EQ(scanner_url_list_create(nullptr, &shared), 0u);
  ASSERT_EQ(scanner_url_list_add(shared, "a.test"), 0u);
  ASSERT_EQ(scanner_url_list_add(shared, "b.test/private"), 0u);
  ASSERT_EQ(scanner_url_list_finish(shared), 0u);
  // A list freed while others still match on it.
  void *doomed = nullptr;
  ASSERT_EQ(scanner_url_list_create(nullptr, &doomed), 0u);
  ASSERT_EQ(scanner_url_list_add(doomed, "c.test"), 0u);
  ASSERT_EQ(scanner_url_list_finish(doomed), 0u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; ++t) {
    matchers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        int32_t index = 9;
        if (scanner_url_list_match(shared, "http://x.a.test/", &index) != 0 || index != 0) ++wrong;
        if (scanner_url_list_match(shared, "http://b.test/private/x", &index) != 0 || index != 1)
          ++wrong;
        if (scanner_url_list_match(shared, "http://b.test/", &index) != 0 || index != -1) ++wrong;
        const uint32_t rc = scanner_url_list_match(doomed, "http://c.test/", &index);
        if (rc != 0 && rc != 7010) ++wrong;
        if (rc == 0 && index != 0) ++wrong;
      }
    });
  }
  std::thread churn([&] {
    for (int n = 0; n < 500; ++n) {
      void *list = nullptr;
      if (scanner_url_list_create(nullptr, &list) != 0) ++wrong;
      scanner_url_list_add(list, "d.test");
      scanner_url_list_finish(list);
      if (scanner_url_list_free(list) != 0) ++wrong;
      if (n == 100 && scanner_url_list_free(doomed) != 0) ++wrong;
    }
  });
  churn.join();
  for (std::thread &m : matchers) m.join();
  EXPECT_EQ(wrong.load(), 0);
  int32_t index = 0;
  EXPECT_EQ(scanner_url_list_match(doomed, "http://c.test/", &index), 7010u);
  EXPECT_EQ(scanner_url_list_free(shared), 0u);
}

}  // namespace
