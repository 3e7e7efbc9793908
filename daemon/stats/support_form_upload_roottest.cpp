// The support-form upload against an HTTPS receiver on port 443 of the
// sandbox's private loopback, its certificate from a test CA trusted through
// SSL_CERT_FILE, the host named by the scripted engine: what is sent, what
// is deleted, and what stays queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/stats/support_form.h"
#include "engine/host/engine_proxy.h"
#include "engine/host/instance_testutil.h"
#include "platform/install_paths.h"
#include "transport/tls/tls_testutil.h"

namespace {

namespace fs = std::filesystem;
using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// Hex keeps a part's bytes clear of the tabs and newlines that delimit the receiver's log, so "s7"
// becomes "7337". The unsigned loop variable keeps bytes above 0x7F from giving a negative index.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Swaps the process-wide scanner and install directories for a scripted engine and a temporary
// queue, since send_suppform() takes no arguments. A test queues files, runs one pass, then
// compares Received() with Queued().
class SupportUpload : public instance_test::KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // here. scanner_ then stays null, which tells TearDown that no global was replaced.
    if (IsSkipped()) return;
    scanner_ = Create(kEngineBitScanner);
    ASSERT_EQ(engine_reload_modules(scanner_), 0);
    saved_scanner_ = ug_zorvs_scanner;
    ug_zorvs_scanner = scanner_;
    NameHost(u"localhost");
    cache_ = root_.path() + "/cache";
    queue_ = cache_ + "/suppform";
    fs::create_directories(queue_);
    // The slot borrows cache_'s buffer, so cache_ must not change while dirs_ is installed.
    dirs_.slot[INSTALL_DIR_ECACHE] = cache_.data();
    saved_dirs_ = ug_install_dirs;
    ug_install_dirs = &dirs_;
    setenv("SSL_CERT_FILE", pki_.path("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    unsetenv("SSL_CERT_FILE");
    if (scanner_) {
      ug_install_dirs = saved_dirs_;
      ug_zorvs_scanner = saved_scanner_;
      engine_instance_destroy(scanner_);
    }
    KindModules::TearDown();
  }

  // The engine's selector-9 answer: the host text at offset 16.
  void NameHost(const std::u16string &host) {
    std::vector<u8> answer(268, 0);
    const u32 at = 16;
    // The text's offset is itself stored at byte 8. "localhost" with its terminator then fills
    // bytes 16 to 35; an empty host leaves just a terminator, and the upload gives up before
    // connecting.
    memcpy(answer.data() + 8, &at, 4);
    memcpy(answer.data() + at, host.c_str(), (host.size() + 1) * 2);
    memcpy(kind(2).list_answer, answer.data(), answer.size());
    kind(2).list_answer_size = static_cast<u32>(answer.size());
  }

  void Serve(const std::string &certificate, int status) {
    // The old receiver has to go first: plain assignment would start the new one while port 443
    // was still taken.
    server_.reset();
    server_ = std::make_unique<tls_test::PeerProcess>(std::vector<std::string>{
        "python3", SUPPORT_TEST_SERVER, pki_.path(certificate + ".pem"),
        pki_.path(certificate + ".key"), root_.path(), "443", std::to_string(status)});
    // The uploader's port is fixed at 443, so a receiver on another port would never be reached.
    ASSERT_EQ(server_->port(), 443);
  }

  // Contents derive from the name, which lets Request() rebuild the expected bytes without reading
  // the files, even after they are deleted.
  void Queue(const std::vector<std::string> &names) {
    for (const std::string &name : names) write_file(queue_ + "/" + name, "bytes of " + name);
  }

  std::set<std::string> Queued() const {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(queue_)) names.insert(e.path().filename());
    return names;
  }

  // The requests the server read, each as its lines.
  std::set<std::string> Received() const {
    const std::string path = root_.path() + "/requests.txt";
    std::set<std::string> requests;
    // Until a first request is logged there may be no file, which counts as nothing received.
    if (!fs::exists(path)) return requests;
    const std::string text = read_file(path);
    size_t start = 0, end;
    // A blank line ends each request, so an unfinished tail is left out. Identical requests
    // collapse into one set entry.
    while ((end = text.find("\n\n", start)) != std::string::npos) {
      requests.insert(text.substr(start, end - start));
      start = end + 2;
    }
    return requests;
  }

  static std::string Request(const std::string &form, const std::string &archive = "") {
    std::string r = "/supportrequest/ multipart/form-data\nSupportRequestXML_GZ\tSupportRequest"
                    "\tapplication/octet-stream\t" + hex("bytes of " + form);
    if (!archive.empty())
      r += "\nSupportRequestAttachment_GZ\tSupportRequestAttachment\tapplication/octet-stream\t" +
           hex("bytes of " + archive);
    return r;
  }

  tls_test::TestPki pki_;
  TempDir root_;
  std::string cache_, queue_;
  install_dirs dirs_{};
  install_dirs *saved_dirs_ = nullptr;
  _t_zorvs_scanner_ *scanner_ = nullptr;
  _t_zorvs_scanner_ *saved_scanner_ = nullptr;
  std::unique_ptr<tls_test::PeerProcess> server_;
};

TEST_F(SupportUpload, CompleteRequestsAreSentAndDeleted) {
  Serve("server", 200);
  // Number 7 has both form and archive and goes as one request; 8 and 12 go as forms alone. The
  // underscore names, the archive without a form and the form without its suffix must stay.
  Queue({"s7.gz", "a7.tgz", "s8.gz", "_s9.gz", "_a9.tgz", "s12.gz", "a1.tgz", "s13"});
  send_suppform();
  EXPECT_EQ(Received(),
            (std::set<std::string>{Request("s7.gz", "a7.tgz"), Request("s8.gz"), Request("s12.gz")}));
  EXPECT_EQ(Queued(), (std::set<std::string>{"_s9.gz", "_a9.tgz", "a1.tgz", "s13"}));
}

TEST_F(SupportUpload, RequestsStayQueuedWhenNotAccepted) {
  // The cases fail at different stages: the answer's status, the certificate's issuer, its name,
  // the connection, and the host lookup before any connection.
  const struct {
    const char *what;
    const char *certificate;  // none: nobody listens
    int status;
    std::u16string host;
  } cases[] = {
      {"server error", "server", 500, u"localhost"},
      {"certificate from another CA", "stranger", 200, u"localhost"},
      {"certificate for another name", "server", 200, u"127.0.0.2"},
      {"nobody listens", nullptr, 200, u"localhost"},
      {"no host", "server", 200, u""},
  };
  // Queued once for all cases, so each pass must leave both files intact for the next.
  Queue({"s7.gz", "a7.tgz"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.certificate) Serve(c.certificate, c.status);
    else server_.reset();
    NameHost(c.host);
    send_suppform();
    EXPECT_EQ(Queued(), (std::set<std::string>{"s7.gz", "a7.tgz"}));
    EXPECT_EQ(read_file(queue_ + "/s7.gz"), "bytes of s7.gz");
  }
  // Only the server error's request reached the receiver.
  EXPECT_EQ(Received(), (std::set<std::string>{Request("s7.gz", "a7.tgz")}));
}

TEST_F(SupportUpload, AFailingProxyIsPassedByOnlyWithTheFallbackFlag) {
  Serve("server", 200);
  Queue({"s7.gz"});
  // The order matters: the pass without the flag must leave s7.gz queued for the pass with it to
  // send.
  for (u8 fallback : {0, 1}) {
    SCOPED_TRACE(fallback);
    EngineProxySettings proxy{};
    snprintf(proxy.host, sizeof proxy.host, "127.0.0.1");
    proxy.port = 9;  // nothing listens there
    // This flag does not switch the proxy on; a non-empty host does. It only permits the second,
    // direct attempt after the proxied one fails.
    proxy.enabled = fallback;
    engine_proxy_store(scanner_->settings_block, proxy);
    send_suppform();
    EXPECT_EQ(Queued().empty(), fallback == 1);
    EXPECT_EQ(Received().size(), fallback == 1 ? 1u : 0u);
  }
}

}  // namespace
