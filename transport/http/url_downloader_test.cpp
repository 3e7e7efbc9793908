// The URL downloader without outside servers: URL parsing, the host's
// server check through a redirect chain (with the record read through its
// declared layout), the redirect bound, credentials kept to their origin,
// abort from another thread, the package check and data hooks, the
// download cache's index rules and its total, and a cut download kept with
// its answer's validator and resumed under it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "transport/http/http_client_testutil.h"
#include "transport/http/http_testutil.h"
#include "transport/http/url_downloader.h"
#include "transport/tls/tls_testutil.h"

namespace {

using http_test::ScriptedServer;
using http_test::Step;
using tls_test::TempDir;

// The pattern is a printf format that takes one unsigned number. On success the file exists, empty
// and with mode 0600, and belongs to the caller. After 32 names in use or otherwise failing, the
// answer is false and out still holds the last name tried.
bool make_unique_file(const char *pattern, char *out, size_t size) {
  for (int i = 0; i < 32; ++i) {
    snprintf(out, size, pattern, static_cast<unsigned>(random() & 0xffff));
    // O_EXCL makes open fail on a name already present, so a repeated random number leads to
    // another try and never to a shared file.
    int fd = open(out, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

// The package check and the data section hook stay null. Fetches that ask for a package check need
// the full set of three hooks.
UrlDownloaderHooks test_hooks() { return {nullptr, nullptr, make_unique_file}; }

TEST(UrlParse, Table) {
  struct {
    const char *url;
    int result;
    u32 scheme;
    const char *server, *path, *file;
  } cases[] = {
      {"C:\\upd\\dir\\file.zup", 0, URL_SCHEME_FILE, "", "C:\\upd\\dir\\", "file.zup"},
      {"\\\\share\\x\\f", 0, URL_SCHEME_FILE, "", "\\\\share\\x\\", "f"},
      {"https://srv.example:8443/a/b/pkg.zup", 0, URL_SCHEME_HTTPS, "srv.example:8443", "/a/b/",
       "pkg.zup"},
      {"HTTP://host/f", 0, URL_SCHEME_HTTP, "host", "/", "f"},
      {"http://[::1]:81/d/", 0, URL_SCHEME_HTTP, "[::1]:81", "/d/", ""},
      {"http://host", 0, URL_SCHEME_HTTP, "host", "/", ""},
      {"ftp://h/x", 0, URL_SCHEME_FTP, "h", "/", "x"},
      {"gopher://h/x", XFER_BAD_REQUEST, URL_SCHEME_NONE, "", "", ""},
      {"/x/y", XFER_BAD_REQUEST, URL_SCHEME_NONE, "", "", ""},
  };
  // One downloader parses every row, so a part left over from the row before would show. The
  // gopher row follows the ftp row and expects no scheme and empty parts, which means a failed
  // parse has to clear them.
  UrlDownloader d;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(d.ParseUrl(c.url), c.result);
    EXPECT_EQ(d.scheme(), c.scheme);
    EXPECT_STREQ(d.server(), c.server);
    EXPECT_STREQ(d.path(), c.path);
    EXPECT_STREQ(d.file(), c.file);
  }
  // A part that is too long must be refused, not cut short: a 300-character file name and a
  // 5000-character directory both give XFER_BAD_REQUEST.
  std::string long_file = "http://h/" + std::string(300, 'f');
  EXPECT_EQ(d.ParseUrl(long_file.c_str()), XFER_BAD_REQUEST);
  std::string long_url = "http://h/" + std::string(5000, 'd') + "/f";
  EXPECT_EQ(d.ParseUrl(long_url.c_str()), XFER_BAD_REQUEST);
}

// What the host saw of each server check.
struct Check {
  std::string url;
  // Copied out while the callback runs, so that the tests can read the addresses after Fetch has
  // returned.
  std::vector<UpdateAddress> addresses;
  bool resolved;
};
// Collects the server checks in call order, so checks[0] is the first URL and each redirect target
// follows.
struct Host {
  std::vector<Check> checks;
  // Matched as a substring. While it is empty, no check is refused.
  std::string refuse;  // a URL text whose check is refused
};
// A nonzero return refuses the server. Calls of other kinds are answered with 0 and not recorded,
// so checks.size() counts server checks alone.
long host_callback(int kind, void *data, void *host_data) {
  Host *host = static_cast<Host *>(host_data);
  if (kind != UPDATE_KIND_SERVER_CHECK) return 0;
  const UpdateServerCheck *record = static_cast<const UpdateServerCheck *>(data);
  // A null address list and a list with no entries would both leave the vector empty, so resolved
  // records which of the two it was.
  Check check{record->url, {}, record->addresses != nullptr};
  if (record->addresses) {
    const UpdateAddress *entries = update_addresses(record->addresses);
    for (u64 i = 0; i < record->addresses->count; ++i) check.addresses.push_back(entries[i]);
  }
  // Recorded before the verdict, so that a refused hop can still be examined.
  host->checks.push_back(check);
  // Searching for an empty string matches at position 0 in any URL, so without the empty() test a
  // host with nothing to refuse would refuse everything.
  return !host->refuse.empty() && check.url.find(host->refuse) != std::string::npos;
}

// The options keep a plain pointer to host, which must outlive the fetches that use them. The
// other members start zeroed, so there is no user or password.
UpdateOptions options_for(Host *host) {
  UpdateOptions opt{};
  opt.callback = host_callback;
  opt.host_data = host;
  return opt;
}

// Answers the request that comes before the GET: it declares four bytes and sends none, as an
// answer to HEAD does. kBodyOk then carries the body.
const char kHeadOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
const char kBodyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";

// Four answers but three checks: the last URL takes both the headers-only answer and the one with
// the body, and is checked once. The server puts its own port in place of {port}.
TEST(UrlDownload, RedirectChainCheckedAtEveryHop) {
  ScriptedServer server({
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/b/second\r\n\r\n", true},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/c/third\r\n\r\n", true},
      {kHeadOk, true},
      {kBodyOk, true},
  });
  TempDir dir;
  Host host;
  UpdateOptions opt = options_for(&host);
  UrlDownloader d;
  d.SetHooks(test_hooks());
  d.Init(dir.path().c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a/first";
  std::string out = dir / "out";
  ASSERT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), &opt, false, 1, 0, false, nullptr, 0,
                    nullptr),
            XFER_OK);
  EXPECT_EQ(tls_test::read_file(out), "done");
  ASSERT_EQ(host.checks.size(), 3u);
  EXPECT_EQ(host.checks[0].url, url);
  EXPECT_NE(host.checks[1].url.find("/b/second"), std::string::npos);
  EXPECT_NE(host.checks[2].url.find("/c/third"), std::string::npos);
  for (const Check &check : host.checks) {
    ASSERT_EQ(check.addresses.size(), 1u);
    // Written as a number to pin what the host sees in the record: 2 is AF_INET on Linux.
    EXPECT_EQ(check.addresses[0].family, 2);
    EXPECT_EQ(check.addresses[0].length, 4u);
    // The address is in network order, 7f 00 00 01. It holds zero bytes, so it is compared with
    // memcmp and not as a string.
    EXPECT_EQ(memcmp(check.addresses[0].bytes, "\x7f\0\0\x01", 4), 0);
  }
}

TEST(UrlDownload, RefusedHopsAndTheRedirectBound) {
  TempDir dir;
  std::string out = dir / "out";
  {
    // A hop to ::1 is shown with its IPv6 address and refused.
    ScriptedServer server({{"HTTP/1.1 302 Found\r\nLocation: http://[::1]:9/x\r\n\r\n", true}});
    Host host;
    host.refuse = "[::1]";
    UpdateOptions opt = options_for(&host);
    UrlDownloader d;
    d.Init(dir.path().c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
    EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), &opt, false, 1, 0, false, nullptr,
                      0, nullptr),
              XFER_CONNECT_FAILED);
    ASSERT_EQ(host.checks.size(), 2u);
    ASSERT_EQ(host.checks[1].addresses.size(), 1u);
    // 10 is AF_INET6 on Linux, and such an address fills 16 bytes.
    EXPECT_EQ(host.checks[1].addresses[0].family, 10);
    EXPECT_EQ(host.checks[1].addresses[0].length, 16u);
    in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    EXPECT_EQ(memcmp(host.checks[1].addresses[0].bytes, &loopback, 16), 0);
  }
  {
    // A name that does not resolve is shown without addresses; the first
    // refusal stops before any connection.
    Host host;
    // The invalid top-level domain is reserved and does not resolve, so the check is made with a
    // null address list.
    host.refuse = "nowhere";
    UpdateOptions opt = options_for(&host);
    UrlDownloader d;
    d.Init(dir.path().c_str());
    EXPECT_EQ(d.Fetch(XFER_OP_GET, "http://nowhere.invalid/f", out.c_str(), &opt, false, 1, 0,
                      false, nullptr, 0, nullptr),
              XFER_CONNECT_FAILED);
    ASSERT_EQ(host.checks.size(), 1u);
    EXPECT_FALSE(host.checks[0].resolved);
    // Other schemes are asked about, then refused as unsupported.
    host.refuse.clear();
    // With refuse cleared the host accepts this check, so the error comes from the scheme. The
    // same host is used, which takes the count from one to two.
    EXPECT_EQ(d.Fetch(XFER_OP_GET, "C:\\x\\f", out.c_str(), &opt, false, 1, 0, false, nullptr, 0,
                      nullptr),
              XFER_BAD_REQUEST);
    EXPECT_EQ(host.checks.size(), 2u);
  }
  {
    // The script must hold at least kMaxRedirects + 1 answers, so that the client's bound ends the
    // loop and not a server that has run out.
    std::vector<Step> loop(
        12, Step("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/again\r\n\r\n", true));
    ScriptedServer server(loop);
    UrlDownloader d;
    d.Init(dir.path().c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/again";
    // Null options mean no callback; the redirects are then followed without asking a host.
    EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), nullptr, false, 1, 0, false, nullptr,
                      0, nullptr),
              XFER_REDIRECT);
    // The first request plus kMaxRedirects followed ones. The redirect in the last answer is the
    // one not followed.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(UrlDownloader::kMaxRedirects + 1));
  }
}

TEST(UrlDownload, CredentialsStayWithTheirOrigin) {
  // Built before the other server, whose redirect has to name this one's port. The two differ in
  // host text and in port, and so in origin.
  ScriptedServer other({{"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", true}});
  ScriptedServer first({{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                             std::to_string(other.port()) + "/f\r\n\r\n",
                         true}});
  TempDir dir;
  UpdateOptions opt{};
  snprintf(opt.user, sizeof opt.user, "alice");
  snprintf(opt.password, sizeof opt.password, "secret");
  UrlDownloader d;
  d.Init(dir.path().c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(first.port()) + "/f";
  std::string out = dir / "out";
  // The second server asks for Basic credentials. None may be offered there, so its 401 becomes
  // the result.
  EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), &opt, false, 1, 0, false, nullptr, 0,
                    nullptr),
            XFER_SERVER_AUTH);
  EXPECT_NE(first.requests()[0].find("X-ZORV-UpdateID: alice"), std::string::npos);
  // A single request shows that the challenge was not answered with a second try carrying the
  // credentials.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].find("alice"), std::string::npos);
  EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos);
}

// The second answer promises nine bytes, sends "abc" and holds "defghi" back until release(), so
// Fetch is left waiting inside the body when the abort comes.
TEST(UrlDownload, AbortEndsAStalledBody) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 9\r\n\r\n"},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, "defghi"}});
  TempDir dir;
  UrlDownloader d;
  d.Init(dir.path().c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
  std::string out = dir / "out";
  std::thread stopper([&] {
    server.wait_first_part();
    // The first part has been sent, but Fetch may not have read it yet. The tenth of a second lets
    // it take the three bytes and block.
    usleep(100000);
    d.Abort();
  });
  EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), nullptr, false, 1, 0, false, nullptr,
                    0, nullptr),
            XFER_ABORTED);
  // The thread uses server and d by reference, so it has to end before either goes away. The
  // server is released only after Fetch has returned, so the held bytes cannot complete the
  // download.
  stopper.join();
  server.release();
  // Every later fetch ends the same way until the downloader is set up again.
  EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), nullptr, false, 1, 0, false, nullptr,
                    0, nullptr),
            XFER_ABORTED);
}

// The hooks are plain functions without a context argument, so the tests pass the wanted result
// and the header path through these globals. Both must be set before the fetch.
int fake_unpack_result;
std::string fake_header_path;
// The payload argument is expected to be the pointer value -1 and not a path, so it is compared
// and never read as text. The header file is written whatever the result, which lets the test see
// that it is removed after a failed check too.
int fake_unpack(const char *, const char *payload_out, char *header_out, size_t size, int skip) {
  EXPECT_EQ(payload_out, reinterpret_cast<const char *>(-1));
  EXPECT_EQ(skip, 0);
  tls_test::write_file(fake_header_path, "header");
  snprintf(header_out, size, "%s", fake_header_path.c_str());
  return fake_unpack_result;
}
// Writes both arguments into the output, so that the file's text shows which section and which ini
// path arrived.
int fake_data_section(const char *section, const char *out_path, const char *ini) {
  tls_test::write_file(out_path, std::string(section) + "@" + ini);
  return 0;
}

// The damaged and signature codes come through unchanged, while another failure, here 4113, is
// reported as the general XFER_PACKAGE_CHECK_FAILED.
TEST(UrlDownload, PackageCheckAndDataSections) {
  TempDir dir;
  fake_header_path = dir / "header.tmp";
  std::string out = dir / "out";
  struct {
    int check;
    int expected;
  } cases[] = {{0, XFER_OK},
               {XFER_PACKAGE_DAMAGED, XFER_PACKAGE_DAMAGED},
               {XFER_SIGNATURE_NOT_ACCEPTED, XFER_SIGNATURE_NOT_ACCEPTED},
               {4113, XFER_PACKAGE_CHECK_FAILED}};
  for (const auto &c : cases) {
    // A script is used up by one download, so each row gets its own server.
    ScriptedServer server({{kHeadOk, true}, {kBodyOk, true}});
    UrlDownloader d;
    d.SetHooks({fake_unpack, fake_data_section, make_unique_file});
    d.Init(dir.path().c_str());
    fake_unpack_result = c.check;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p.zup";
    // The fifth argument, true here and false in the other tests' fetches, asks for the package
    // check after the download.
    EXPECT_EQ(d.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), nullptr, true, 1, 0, false, nullptr,
                      0, nullptr),
              c.expected);
    struct stat st;
    EXPECT_NE(stat(fake_header_path.c_str(), &st), 0) << "the check's header file is removed";
  }
  // Unset hooks fail closed.
  ScriptedServer server({{kHeadOk, true}, {kBodyOk, true}});
  UrlDownloader bare;
  bare.Init(dir.path().c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p.zup";
  EXPECT_EQ(bare.Fetch(XFER_OP_GET, url.c_str(), out.c_str(), nullptr, true, 1, 0, false, nullptr,
                       0, nullptr),
            XFER_PACKAGE_CHECK_FAILED);
  // A source of this form is a data section and not a URL. It is handed to the data hook, and
  // without one it is a bad request.
  EXPECT_EQ(bare.DownloadFile(0, "data0001", out.c_str(), nullptr, "/x/update.ver", nullptr),
            XFER_BAD_REQUEST);
  UrlDownloader hooked;
  hooked.SetHooks({fake_unpack, fake_data_section, make_unique_file});
  hooked.Init(dir.path().c_str());
  // The section name reaches the hook spelled as given, in capitals, and the hook's 0 is returned.
  EXPECT_EQ(hooked.DownloadFile(0, "DATA0001", out.c_str(), nullptr, "/x/update.ver", nullptr), 0);
  EXPECT_EQ(tls_test::read_file(out), "DATA0001@/x/update.ver");
}

TEST(DownloadCache, StoreLookupExpireAndForeignEntries) {
  TempDir dir;
  std::string cache_dir = dir / "cache";
  mkdir(cache_dir.c_str(), 0700);
  dl_cache cache;
  dl_cache_init(&cache, cache_dir.c_str());
  // dl_cache_init sets no name maker, and a store without one fails, so this has to come before
  // the first store.
  cache.create_unique_file = make_unique_file;
  EXPECT_EQ(std::string(cache.index), cache_dir + "/index.ini");

  std::string partial = dir / "partial";
  tls_test::write_file(partial, "12345");
  ASSERT_EQ(dl_cache_store(&cache, "k1", partial.c_str()), 0);
  char file[4096];
  ASSERT_EQ(dl_cache_lookup(&cache, "k1", file, sizeof file), 0);
  EXPECT_EQ(tls_test::read_file(file), "12345");
  // rfind with position 0 matches only at the start, so this checks the cache directory and the
  // qor prefix together.
  EXPECT_EQ(std::string(file).rfind(cache_dir + "/qor", 0), 0u);
  // Moved in, not copied.
  EXPECT_FALSE(std::filesystem::exists(partial));

  // An empty download gives 4116 and no entry; a missing one 4113.
  std::string empty = dir / "empty";
  tls_test::write_file(empty, "");
  EXPECT_EQ(dl_cache_store(&cache, "k2", empty.c_str()), XFER_EMPTY_DOWNLOAD);
  EXPECT_EQ(dl_cache_lookup(&cache, "k2", file, sizeof file), XFER_NOT_CACHED);
  EXPECT_EQ(dl_cache_store(&cache, "k2", (dir / "none").c_str()), XFER_CANNOT_OPEN_DOWNLOAD);

  // Entries naming other files are dropped and their files left alone.
  std::string precious = dir / "precious";
  tls_test::write_file(precious, "keep");
  const char *foreign[] = {precious.c_str(), "/etc/passwd", "../qor0001.zup"};
  for (const char *name : foreign) {
    IniWriteString("bad", "file", name, cache.index);
    EXPECT_EQ(dl_cache_lookup(&cache, "bad", file, sizeof file), XFER_NOT_CACHED);
    // The lookup has just dropped the entry, so it is written again to give dl_cache_remove the
    // same foreign name to deal with.
    IniWriteString("bad", "file", name, cache.index);
    dl_cache_remove(&cache, "bad");
  }
  // This path has the cache's own directory and prefix, but no such file was made; the lookup must
  // report no entry here as well.
  std::string lower = cache_dir + "/qorabcd.zup";
  IniWriteString("bad", "file", lower.c_str(), cache.index);
  EXPECT_EQ(dl_cache_lookup(&cache, "bad", file, sizeof file), XFER_NOT_CACHED);
  EXPECT_EQ(tls_test::read_file(precious), "keep");

  // Dated more than 14 days either way: expired, with its file.
  for (const char *key : {"old", "future", "recent"}) {
    // Written anew for each key, because the store moves the file away.
    tls_test::write_file(partial, "12345");
    ASSERT_EQ(dl_cache_store(&cache, key, partial.c_str()), 0);
  }
  char old_file[4096];
  // The path is taken now because the lookup fails once the entry has expired, and the file's
  // removal is still to be checked.
  ASSERT_EQ(dl_cache_lookup(&cache, "old", old_file, sizeof old_file), 0);
  const long now = static_cast<long>(time(nullptr));
  // 14 days are 1209600 seconds. "old" is one second past that, and waiting only ages it. "future"
  // is 100 seconds past, because its distance shrinks while the test runs. "recent" has 600
  // seconds to spare, so a slow run does not expire it.
  IniWriteString("old", "date", std::to_string(now - 1209601).c_str(), cache.index);
  IniWriteString("future", "date", std::to_string(now + 1209700).c_str(), cache.index);
  IniWriteString("recent", "date", std::to_string(now - 1209000).c_str(), cache.index);
  ASSERT_EQ(dl_cache_expire(&cache), 0);
  EXPECT_EQ(dl_cache_lookup(&cache, "old", file, sizeof file), XFER_NOT_CACHED);
  EXPECT_EQ(dl_cache_lookup(&cache, "future", file, sizeof file), XFER_NOT_CACHED);
  EXPECT_EQ(dl_cache_lookup(&cache, "recent", file, sizeof file), 0);
  EXPECT_EQ(tls_test::read_file(old_file), "<missing>");

  ASSERT_EQ(dl_cache_clear(&cache), 0);
  EXPECT_EQ(dl_cache_lookup(&cache, "recent", file, sizeof file), XFER_NOT_CACHED);
  EXPECT_EQ(dl_cache_lookup(&cache, "k1", file, sizeof file), XFER_NOT_CACHED);
}

// Each row downloads twice under the key "k", with a headers-only answer and a GET each time. The
// first GET is cut; the second either asks for the rest or, with no validator kept, takes the
// whole file again.
TEST(DownloadCache, ACutDownloadIsResumedUnderItsAnswersValidator) {
  const std::string date = "Wed, 16 Dec 2026 10:00:00 GMT";
  // A strong ETag is preferred to the date. HTTP does not allow a weak one in If-Range, so that
  // row falls back to Last-Modified.
  struct Row {
    const char *what;
    std::string validators;  // answer header lines
    std::string if_range;    // empty: nothing kept, the file comes whole
  } rows[] = {
      {"strong ETag", "ETag: \"v1\"\r\nLast-Modified: " + date + "\r\n", "\"v1\""},
      {"weak ETag: the date", "ETag: W/\"v1\"\r\nLast-Modified: " + date + "\r\n", date},
      {"date only", "Last-Modified: " + date + "\r\n", date},
      {"no validator", "", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string head = "HTTP/1.1 200 OK\r\n" + row.validators + "Content-Length: 9\r\n\r\n";
    // Three of nine bytes were kept, so the partial answer covers bytes 3 to 8, which is six
    // bytes. Without a validator the full nine are sent.
    const std::string rest = row.if_range.empty()
                                 ? head + "abcdefghi"
                                 : "HTTP/1.1 206 Partial Content\r\n" + row.validators +
                                       "Content-Range: bytes 3-8/9\r\nContent-Length: 6\r\n\r\n"
                                       "defghi";
    // The first GET is cut after three bytes.
    ScriptedServer server({{head}, {head + "abc", true}, {head}, {rest}});
    TempDir dir;
    UrlDownloader d;
    d.SetHooks(test_hooks());
    d.Init(dir.path().c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.zup";
    const std::string out = dir / "out";
    EXPECT_EQ(d.DownloadFile(0, url.c_str(), out.c_str(), nullptr, nullptr, "k"),
              XFER_CONNECTION_LOST);
    dl_cache cache;
    // A second cache object over the downloader's directory sees its entries, because the index is
    // on disk. It only reads, so it needs no name maker.
    dl_cache_init(&cache, dir.path().c_str());
    char kept[256];
    EXPECT_EQ(dl_cache_validator(&cache, "k", kept, sizeof kept),
              row.if_range.empty() ? XFER_NOT_CACHED : XFER_OK);
    // kept is not filled in when there is no validator, so it is read only in the rows that expect
    // one.
    EXPECT_EQ(std::string(row.if_range.empty() ? "" : kept), row.if_range);

    ASSERT_EQ(d.DownloadFile(0, url.c_str(), out.c_str(), nullptr, nullptr, "k"), XFER_OK);
    EXPECT_EQ(tls_test::read_file(out), "abcdefghi");
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The requests are the headers-only one and the GET of the first download, then the same pair
    // of the second; index 3 is the resuming GET.
    const std::string &resumed = requests[3];
    // Both sides are booleans: the header must be there when a validator was kept and must be
    // absent when none was.
    EXPECT_EQ(resumed.find("Range: bytes=3-\r\n") != std::string::npos, !row.if_range.empty())
        << resumed;
    EXPECT_EQ(resumed.find("If-Range: " + row.if_range + "\r\n") != std::string::npos,
              !row.if_range.empty())
        << resumed;
    // Used up: nothing is left to resume.
    char file[4096];
    EXPECT_EQ(dl_cache_lookup(&cache, "k", file, sizeof file), XFER_NOT_CACHED);
  }
}

// Past its total the cache drops the oldest partial downloads first, the
// one just stored last.
TEST(DownloadCache, TrimmedToItsTotalOldestFirst) {
  TempDir dir;
  dl_cache cache;
  dl_cache_init(&cache, dir.path().c_str());
  cache.create_unique_file = make_unique_file;
  const std::string partial = dir / "partial";
  const long now = static_cast<long>(time(nullptr));
  // Stored in another order than their age.
  const struct {
    const char *key;
    // Seconds taken from now to make the stored date, so a larger number is an older entry.
    long age;
  } entries[] = {{"middle", 200}, {"newest", 100}, {"oldest", 300}, {"stored_now", 0}};
  for (const auto &entry : entries) {
    // Each file has 100 bytes, which makes 400 in all for the trims below.
    tls_test::write_file(partial, std::string(100, 'p'));
    ASSERT_EQ(dl_cache_store(&cache, entry.key, partial.c_str()), 0);
    // Replaces the date set by the store, since all four are stored at almost the same moment.
    IniWriteString(entry.key, "date", std::to_string(now - entry.age).c_str(), cache.index);
  }
  // Lists the surviving keys in the order of the array, not by age.
  const auto kept = [&]() {
    std::string out;
    char file[4096];
    for (const auto &entry : entries)
      if (dl_cache_lookup(&cache, entry.key, file, sizeof file) == 0) out += entry.key + std::string(" ");
    return out;
  };
  // The total equals the limit exactly, so nothing is dropped.
  ASSERT_EQ(dl_cache_trim(&cache, 400), 0);
  EXPECT_EQ(kept(), "middle newest oldest stored_now ");
  // Dropping "oldest" leaves 300, still above 250; dropping "middle" leaves 200, and the trim
  // stops.
  ASSERT_EQ(dl_cache_trim(&cache, 250), 0);
  EXPECT_EQ(kept(), "newest stored_now ");
  // A single entry of 100 bytes is already over 99, so even the one stored last goes.
  ASSERT_EQ(dl_cache_trim(&cache, 99), 0);
  EXPECT_EQ(kept(), "");
  // Their files went with them.
  size_t cache_files = 0;
  // Counted on disk, because an entry could leave the index while its file stayed behind. Only the
  // cache's files end in .zup.
  for (const auto &name : std::filesystem::directory_iterator(dir.path()))
    cache_files += name.path().extension() == ".zup";
  EXPECT_EQ(cache_files, 0u);
}

// A download stopped at its body limit leaves nothing to resume, though its
// answer named a validator.
TEST(DownloadCache, ADownloadStoppedAtItsLimitIsNotKept) {
  // The GET answer is chunked and gives no length, so the limit can only be met while the body
  // arrives.
  const std::string head = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n";
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 9\r\n\r\n"},
                         {head + "2\r\nab\r\n2\r\ncd\r\n5\r\nefghi\r\n0\r\n\r\n"}});
  TempDir dir;
  UrlDownloader d;
  d.SetHooks(test_hooks());
  d.Init(dir.path().c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.zup";
  const std::string out = dir / "out";
  {
    // The chunks "ab" and "cd" fill the four bytes allowed, and the next chunk of five goes past
    // them. The nine bytes declared by the first answer do not stop the GET from being sent.
    ScopedBodyLimit bound(&d, 4);
    EXPECT_EQ(d.DownloadFile(0, url.c_str(), out.c_str(), nullptr, nullptr, "k"),
              XFER_PACKAGE_DAMAGED);
  }
  // What came before the limit stays in the output file, so the caller must go by the result and
  // not by the file's presence.
  EXPECT_EQ(tls_test::read_file(out), "abcd");
  dl_cache cache;
  dl_cache_init(&cache, dir.path().c_str());
  char file[4096];
  EXPECT_EQ(dl_cache_lookup(&cache, "k", file, sizeof file), XFER_NOT_CACHED);
}

// A store needs create_unique_file to name its file. Without one it fails with its own code and
// must leave no entry behind.
TEST(DownloadCache, NoNameMakerNoStore) {
  TempDir dir;
  dl_cache cache;
  dl_cache_init(&cache, dir.path().c_str());
  std::string partial = dir / "partial";
  tls_test::write_file(partial, "x");
  EXPECT_EQ(dl_cache_store(&cache, "k", partial.c_str()), XFER_NO_CACHE_NAME);
  char file[4096];
  EXPECT_EQ(dl_cache_lookup(&cache, "k", file, sizeof file), XFER_NOT_CACHED);
}

}  // namespace
