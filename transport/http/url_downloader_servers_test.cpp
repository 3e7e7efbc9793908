// The URL downloader against real servers on loopback: nginx over HTTP and
// HTTPS (test CA through SSL_CERT_FILE) delivering files byte for byte,
// the conditional values of "update.ver" and a 304, a cached partial file
// resumed under its validator (206), restarted (416) or, stale or without a
// validator, replaced by the whole file, and tinyproxy with Basic credentials
// for plain requests and CONNECT tunnels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <random>

#include "platform/data_store.h"
#include "transport/http/http_servers_testutil.h"
#include "transport/http/url_downloader.h"

namespace {

bool make_unique_file(const char *pattern, char *out, size_t size) {
  static std::mt19937 gen(12345);
  for (int i = 0; i < 32; ++i) {
    snprintf(out, size, pattern, static_cast<unsigned>(gen() & 0xffff));
    int fd = open(out, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

class DownloaderServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tls_test::TestPki();
    dir_ = new tls_test::TempDir();
    nginx_ = new http_test::Nginx(*pki_, dir_->path());
    proxy_ = new http_test::Tinyproxy(dir_->path(), "BasicAuth puser ppass\n", "authproxy");
    content_ = new std::string(random_bytes(3 * 1024 * 1024 + 17));
    tls_test::write_file(dir_->path() + "/www/big.bin", *content_);
    tls_test::write_file(dir_->path() + "/www/update.ver", "[HOSTS]\nx=1\n");
  }
  static void TearDownTestSuite() {
    delete content_;
    delete proxy_;
    delete nginx_;
    delete dir_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ready());
    ASSERT_TRUE(proxy_->ready());
    setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
    opt_ = UpdateOptions{};
    snprintf(opt_.data_dir, sizeof opt_.data_dir, "%s", work_.path().c_str());
    downloader_.SetHooks({nullptr, nullptr, make_unique_file});
    downloader_.Init((work_ / "cache").c_str());
    mkdir((work_ / "cache").c_str(), 0700);
  }

  static std::string http(const std::string &file) {
    return "http://127.0.0.1:" + std::to_string(nginx_->plain_port()) + "/" + file;
  }
  static std::string https(const std::string &file, const char *host = "localhost") {
    return std::string("https://") + host + ":" + std::to_string(nginx_->tls_port()) + "/" + file;
  }
  int Fetch(const std::string &url, bool conditional = false) {
    return downloader_.Fetch(XFER_OP_GET, url.c_str(), out().c_str(), &opt_, false, 1, 0,
                             conditional, nullptr, 0, nullptr);
  }
  std::string out() const { return work_ / "out"; }

  static tls_test::TestPki *pki_;
  static tls_test::TempDir *dir_;
  static http_test::Nginx *nginx_;
  static http_test::Tinyproxy *proxy_;
  static std::string *content_;
  tls_test::TempDir work_;
  UpdateOptions opt_{};
  UrlDownloader downloader_;
};

tls_test::TestPki *DownloaderServersTest::pki_;
tls_test::TempDir *DownloaderServersTest::dir_;
http_test::Nginx *DownloaderServersTest::nginx_;
http_test::Tinyproxy *DownloaderServersTest::proxy_;
std::string *DownloaderServersTest::content_;

TEST_F(DownloaderServersTest, ByteExactOverHttpAndHttps) {
  for (const std::string &url :
       {http("big.bin"), https("big.bin"), https("big.bin", "127.0.0.1")}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(Fetch(url), XFER_OK);
    EXPECT_TRUE(tls_test::read_file(out()) == *content_);
    // Again over the kept connection.
    ASSERT_EQ(Fetch(url), XFER_OK);
    EXPECT_TRUE(tls_test::read_file(out()) == *content_);
  }
}

TEST_F(DownloaderServersTest, ServerNotProvenIsRefused) {
  // 127.0.0.2 is not among the certificate's names.
  EXPECT_EQ(Fetch(https("big.bin", "127.0.0.2")), XFER_CONNECT_FAILED);
  setenv("SSL_CERT_FILE", pki_->path("other_ca.pem").c_str(), 1);
  EXPECT_EQ(Fetch(https("big.bin")), XFER_CONNECT_FAILED);
  setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  // A redirect from HTTPS down to plain HTTP is not followed.
  EXPECT_EQ(Fetch(https("away")), XFER_CONNECT_FAILED);
}

TEST_F(DownloaderServersTest, UpdateVerValuesPerServerAnd304) {
  ASSERT_EQ(Fetch(http("update.ver"), true), XFER_OK);
  std::string host = "127.0.0.1:" + std::to_string(nginx_->plain_port());
  char etag[128] = "", modified[128] = "";
  DataStore *store = DataStoreOpen(work_.path().c_str());
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(DataStoreGetString(store, ("VerFileETAG_" + host).c_str(), etag, sizeof etag));
  EXPECT_TRUE(DataStoreGetString(store, ("VerFileLastModified_" + host).c_str(), modified,
                                 sizeof modified));
  DataStoreClose(store);
  EXPECT_EQ(std::string(etag).rfind("tag:\"", 0), 0u) << etag;
  EXPECT_NE(std::string(modified).find(" GMT"), std::string::npos);
  std::string before = tls_test::read_file(work_ / "data.txt");

  EXPECT_EQ(Fetch(http("update.ver"), true), XFER_NOT_MODIFIED);
  EXPECT_EQ(tls_test::read_file(work_ / "data.txt"), before);
  // Without the conditional flag the file comes again.
  EXPECT_EQ(Fetch(http("update.ver"), false), XFER_OK);
  EXPECT_EQ(tls_test::read_file(out()), "[HOSTS]\nx=1\n");
}

TEST_F(DownloaderServersTest, CachedPartialFileResumedOrRestarted) {
  dl_cache cache;
  dl_cache_init(&cache, (work_ / "cache").c_str());
  cache.create_unique_file = make_unique_file;
  ASSERT_EQ(Fetch(http("big.bin")), XFER_OK);
  const std::string etag = downloader_.answer_validator();
  ASSERT_EQ(etag.rfind('"', 0), 0u) << etag;
  struct stat st {};
  ASSERT_EQ(stat((dir_->path() + "/www/big.bin").c_str(), &st), 0);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&st.st_mtime));
  const std::string whole = *content_;
  const std::string resumed = std::string(1000, 'X') + content_->substr(1000);
  struct {
    const char *what;
    std::string partial;
    const char *validator;
    std::string expected;
  } cases[] = {
      // A partial file of other bytes proves that only the rest was fetched.
      {"206 appended under the ETag", std::string(1000, 'X'), etag.c_str(), resumed},
      {"206 appended under the date", std::string(1000, 'X'), date, resumed},
      {"416 restarted", std::string(content_->size() + 10, 'Y'), etag.c_str(), whole},
      {"the file changed: it comes whole", std::string(1000, 'X'), "\"0-changed\"", whole},
      {"no validator: not resumed", std::string(1000, 'X'), nullptr, whole},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string partial = work_ / "partial";
    for (const std::string &url : {http("big.bin"), https("big.bin")}) {
      SCOPED_TRACE(url);
      tls_test::write_file(partial, c.partial);
      ASSERT_EQ(dl_cache_store(&cache, "big", partial.c_str(), c.validator), 0);
      ASSERT_EQ(downloader_.DownloadFile(0, url.c_str(), out().c_str(), &opt_, nullptr, "big"),
                XFER_OK);
      EXPECT_TRUE(tls_test::read_file(out()) == c.expected);
      // Used up or stale: the partial file is gone.
      char cached[4096];
      EXPECT_EQ(dl_cache_lookup(&cache, "big", cached, sizeof cached), XFER_NOT_CACHED);
    }
  }
  // A failure that left nothing keeps nothing.
  dl_cache_clear(&cache);
  unlink(out().c_str());
  EXPECT_EQ(downloader_.DownloadFile(0, http("missing.bin").c_str(), out().c_str(), &opt_,
                                     nullptr, "gone"),
            XFER_UNEXPECTED_STATUS);
  char cached[4096];
  EXPECT_EQ(dl_cache_lookup(&cache, "gone", cached, sizeof cached), XFER_NOT_CACHED);
}

TEST_F(DownloaderServersTest, ThroughAProxyWithBasicCredentials) {
  opt_.proxy_enabled = 1;
  snprintf(opt_.proxy_host, sizeof opt_.proxy_host, "127.0.0.1");
  opt_.proxy_port = static_cast<u32>(proxy_->port());
  snprintf(opt_.proxy_user, sizeof opt_.proxy_user, "puser");
  snprintf(opt_.proxy_password, sizeof opt_.proxy_password, "ppass");
  for (const std::string &url : {http("big.bin"), https("big.bin")}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(Fetch(url), XFER_OK);
    EXPECT_TRUE(tls_test::read_file(out()) == *content_);
  }
  // Inside the tunnel the server still proves the URL's own name.
  EXPECT_EQ(Fetch(https("big.bin", "127.0.0.2")), XFER_CONNECT_FAILED);
  // This proxy answers wrong credentials with 401: as the server's refusal
  // for a plain request, and as a failed tunnel for a CONNECT.
  snprintf(opt_.proxy_password, sizeof opt_.proxy_password, "wrong");
  downloader_.Disconnect();
  EXPECT_EQ(Fetch(http("big.bin")), XFER_SERVER_AUTH);
  EXPECT_EQ(Fetch(https("big.bin")), XFER_CONNECT_FAILED);
  // Without credentials its 407 is not answered.
  opt_.proxy_user[0] = '\0';
  EXPECT_EQ(Fetch(http("big.bin")), XFER_PROXY_AUTH);
  EXPECT_EQ(Fetch(https("big.bin")), XFER_PROXY_AUTH);
}

}  // namespace
