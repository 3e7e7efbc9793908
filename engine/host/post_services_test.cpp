// HTTP posts and form uploads made by a module of an instance: straight to
// a loopback Python server, and through a loopback tinyproxy that asks for
// the instance's proxy credentials; a failing proxy is retried direct only
// when the instance's proxy flag says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/host/engine_proxy.h"
#include "engine/host/instance_services_testutil.h"
#include "engine/services/service_result.h"
#include "engine/upload/upload.h"
#include "transport/http/http_servers_testutil.h"
#include "transport/tls/tls_testutil.h"

namespace {

using instance_test::ScannerInstance;
using namespace service_test;
using tls_test::PeerProcess;
using tls_test::TempDir;

// Adds a recording server and a scratch directory to the started instance, so a test can compare
// what the module was answered with what arrived on the wire.
class PostServices : public ScannerInstance {
 protected:
  void SetUp() override {
    ScannerInstance::SetUp();
    // A skip or failure in the base leaves instance_ unusable, and returning here leaves recorder_
    // null, which TearDown copes with.
    if (IsSkipped() || HasFatalFailure()) return;
    recorder_.reset(new PeerProcess({"/usr/bin/python3", HTTP_RECORDING_SERVER, dir_ / "record"}));
  }
  void TearDown() override {
    recorder_.reset();
    ScannerInstance::TearDown();
  }

  // Replaces all of the instance's proxy settings. Services copy them for each request, so the
  // change counts from the next call on.
  void SetProxy(int port, const char *user, const char *password, u8 enabled) {
    EngineProxySettings proxy{};
    snprintf(proxy.host, sizeof proxy.host, "127.0.0.1");
    proxy.port = static_cast<u32>(port);
    snprintf(proxy.user, sizeof proxy.user, "%s", user);
    snprintf(proxy.password, sizeof proxy.password, "%s", password);
    proxy.enabled = enabled;
    engine_proxy_store(instance_->settings_block, proxy);
  }

  // The requests the recording server read, each head and body.
  std::vector<std::string> Recorded() {
    if (!file_test::exists(dir_ / "record")) return {};
    std::string data = tls_test::read_file(dir_ / "record");
    std::vector<std::string> out;
    // Each record is a four-byte big-endian length followed by that many bytes. A length of 5 at
    // offset 0 takes bytes 4 to 8 and moves on to offset 9. A tail shorter than four bytes ends
    // the loop.
    for (size_t at = 0; at + 4 <= data.size();) {
      const size_t len = (static_cast<u8>(data[at]) << 24) | (static_cast<u8>(data[at + 1]) << 16) |
                         (static_cast<u8>(data[at + 2]) << 8) | static_cast<u8>(data[at + 3]);
      out.push_back(data.substr(at + 4, len));
      at += 4 + len;
    }
    return out;
  }

  // Posts seven bytes from inside a module operation, where the calling thread's instance is the
  // fixture's. The result of the service is returned, and answer gets exactly the bytes counted in
  // got.
  u32 Post(std::string *answer) {
    u32 result = 0;
    InModule([&] {
      char buf[16] = {};
      u64 got = 0;
      result = call(2820, "127.0.0.1", recorder_->port(), "payload", 7, buf, sizeof buf, &got);
      *answer = std::string(buf, got);
    });
    return result;
  }

  // Writes the configuration first, since the proxy reads it when it starts. The caller has to
  // check ready() and must keep the returned object for as long as the proxy is needed.
  std::unique_ptr<http_test::ServerProcess> Tinyproxy(int port) {
    tls_test::write_file(dir_ / "tinyproxy.conf",
                         "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\n"
                             "BasicAuth module s3cret\nLogFile \"" +
                             dir_ / "tinyproxy.log" + "\"\nLogLevel Info\n");
    return std::make_unique<http_test::ServerProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, port);
  }

  TempDir dir_;
  std::unique_ptr<PeerProcess> recorder_;
};

// No proxy is set here, so the request line holds the bare path and the body arrives as the end of
// the recorded request.
TEST_F(PostServices, PostReachesTheServerDirectly) {
  std::string answer;
  EXPECT_EQ(Post(&answer), 0u);
  EXPECT_EQ(answer, "ok");
  const std::vector<std::string> requests = Recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, 12), "POST / HTTP/");
  EXPECT_EQ(requests[0].substr(requests[0].size() - 7), "payload");
}

TEST_F(PostServices, PostGoesThroughTheInstancesProxyWithItsCredentials) {
  const int port = http_test::free_port();
  auto proxy = Tinyproxy(port);
  if (!proxy->ready()) GTEST_SKIP() << "tinyproxy did not start";
  std::string answer;
  // With the flag at 0, a refused login must fail the post and leave nothing recorded; a record
  // would mean the request went around the proxy.
  SetProxy(port, "module", "wrong", 0);
  EXPECT_NE(Post(&answer), 0u);
  EXPECT_TRUE(Recorded().empty());

  SetProxy(port, "module", "s3cret", 0);
  EXPECT_EQ(Post(&answer), 0u);
  EXPECT_EQ(answer, "ok");
  const std::vector<std::string> requests = Recorded();
  ASSERT_EQ(requests.size(), 1u);
  // The proxy's name in the forwarded head proves the route. The password is meant for the proxy
  // alone, so it must show up neither at the server nor in the proxy's log.
  EXPECT_NE(requests[0].find("tinyproxy"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("s3cret"), std::string::npos);
  EXPECT_EQ(tls_test::read_file(dir_ / "tinyproxy.log").find("s3cret"), std::string::npos);
}

TEST_F(PostServices, UploadThroughAFailingProxyIsRetriedDirectOnlyWithTheProxyFlag) {
  PeerProcess form({"/usr/bin/python3", UPLOAD_FORM_SERVER, dir_.path()});
  const std::string value = "v";
  upload_part part{};
  part.size = sizeof part;
  part.type = UPLOAD_PART_TEXT;
  part.name = "k";
  // The slot holds the bare address of the text, so value has to outlive both uploads.
  part.slot[0] = reinterpret_cast<u64>(value.c_str());
  // Nothing in this test listens on the port, so each attempt through the proxy fails.
  const int dead_proxy = http_test::free_port();
  struct Case {
    u8 flag;
    bool reached;
  } cases[] = {{0, false}, {1, true}};
  int requests = 0;
  for (const Case &c : cases) {
    SetProxy(dead_proxy, "u", "p", c.flag);
    u32 out = 99;
    char answer[16] = {};
    u64 got = 0;
    // The service itself answers SVC_OK in both cases; only out tells them apart.
    InModule([&] {
      EXPECT_EQ(call(2300, "127.0.0.1", form.port(), "http://h/up", &part, 1, answer, sizeof answer,
                     &got, 0, &out, 0),
                SVC_OK);
    });
    if (c.reached) {
      EXPECT_EQ(out, UPLOAD_OK);
      EXPECT_EQ(std::string(answer, got), "parts=1");
      ++requests;
    } else {
      EXPECT_NE(out, UPLOAD_OK);
    }
    // The file is looked up by the number of uploads that arrived: after the first case 0.parts
    // must be missing, after the second 1.parts must exist.
    EXPECT_EQ(file_test::exists(dir_ / (std::to_string(requests) + ".parts")), requests > 0);
  }
}

}  // namespace
