// The GEOIP request against the scripted IP-location service: inside a
// private network namespace with /etc as an overlay, the service's default
// host maps to 127.0.0.1, where the script listens on port 80; and through
// the daemon's proxy settings, with the script as the proxy.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/cloud/iploc/iploc_testutil.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/geoip_request.h"
#include "daemon/services/config_observers.h"
#include "ipc/config_rpc.h"

namespace {

using namespace core_requests_testing;

// True when /etc is a mount of its own, as the sandbox's overlay is: the
// machine's own /etc must never be written.
bool etc_is_private() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && fields >> field; i++) mount_point = field;
    if (mount_point == "/etc") return true;
  }
  return false;
}

class GeoipRequest : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("TROV_IPLOC_DAEMON_SANDBOX")) GTEST_SKIP() << "needs the sandbox's --daemon option";
    ASSERT_TRUE(etc_is_private()) << "run only inside the sandbox's /etc overlay";
    static bool mapped = false;
    if (!mapped)
      std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << TROV_TEST_IPLOC_HOST << "\n";
    mapped = true;
  }

  // The reply to a GEOIP request of size bytes with handle, and how many
  // lookups the service saw for it.
  std::vector<u8> Ask(iploc_test::FakeService &service, u32 handle, size_t *lookups,
                      u32 size = 24) {
    const size_t before = service.Requests().size();
    std::vector<u8> request = message({0, 67, handle, 0x2000101, 0, 0});
    memcpy(request.data(), &size, 4);
    geoip_request_handle(client_.con(), header_of(request));
    std::vector<u8> reply = client_.Receive();
    *lookups = service.Requests().size() - before;
    return reply;
  }

  HandlerClient client_;
};

// The service's codes fit the first buffer: the lookup is told of less room
// than the handler gives, so that longer buffers are asked for.
u32 room_taken = 0;
int lookup_with_less_room(const ip_location_server *server, char *code_out, u32 code_size) {
  return locate_ip_country(server, code_out, code_size > room_taken ? code_size - room_taken : 0);
}

TEST_F(GeoipRequest, CodesAreAnsweredAfterAsManyLookupsAsTheirLengthNeeds) {
  iploc_test::FakeService service(80);
  const u32 all_room = 0xFFFFFFFF;
  const struct {
    const char *what;
    int status;
    std::string code;  // empty: the service reports an error
    u32 room_taken;
    size_t lookups;
    bool answered;
  } cases[] = {
      {"two letters fit the first 8 bytes", 200, "NL", 0, 1, true},
      {"seven letters fit the first 8 bytes", 200, "ABCDEFG", 0, 1, true},
      {"a code that needs a larger buffer", 200, "NL", 6, 2, true},
      // -5 at every size: the seventh lookup (512 bytes) is the last.
      {"a lookup that keeps answering -5", 200, "NL", all_room, 7, false},
      {"the service fails", 500, "NL", 0, 1, false},
      {"the service reports an error", 200, "", 0, 1, false},
  };
  u32 handle = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    service.Reply(c.status, iploc_test::ReplyDocument(
                                c.code.empty() ? iploc_test::Node("ERROR", "DWORD", "3")
                                               : iploc_test::Node("COUNTRY", "STRING", c.code)));
    room_taken = c.room_taken;
    geoip_lookup = lookup_with_less_room;
    size_t lookups = 0;
    const std::vector<u8> reply = Ask(service, ++handle, &lookups);
    geoip_lookup = locate_ip_country;
    EXPECT_EQ(lookups, c.lookups);
    if (c.answered) {
      const u32 size = static_cast<u32>(28 + c.code.size() + 1);
      EXPECT_EQ(reply.size(), size);
      EXPECT_EQ(words(reply, 0, 7), (std::vector<u32>{size, 67, handle, 0, 0, 0, 28}));
      EXPECT_EQ(text_at(reply, 28), c.code);
    } else {
      const ErrorReply error = error_reply(reply);
      EXPECT_EQ(error.type, 67u);
      EXPECT_EQ(error.handle, handle);
      EXPECT_EQ(error.event_id, 0x1510007Bu);
      EXPECT_NE(error.lines.find("GEOIP"), std::string::npos) << error.lines;
    }
  }
  for (const auto &request : service.Requests()) EXPECT_EQ(request.target, "POST /ip_locate_iso2");
}

// The proxy of "daemon.settings.proxy" carries the lookup, with its
// credentials once it asks; a proxy not in use leaves the lookup direct.
TEST_F(GeoipRequest, LookupGoesThroughTheConfiguredProxy) {
  iploc_test::FakeService service(80);
  iploc_test::FakeService proxy(0, iploc_test::FakeService::PROXY);
  const std::string reply = iploc_test::ReplyDocument(iploc_test::Node("COUNTRY", "STRING", "NL"));
  service.Reply(200, reply);
  proxy.Reply(200, reply);
  const struct {
    const char *what;
    int use;
    size_t direct, proxied;
  } cases[] = {
      {"in use", 1, 0, 2},  // the first try, the proxy's 407, the try with credentials
      {"not in use", 0, 1, 0},
  };
  u32 handle = 50;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string settings =
        R"({"daemon": {"settings": {"proxy": {"use": )" + std::to_string(c.use) +
        R"(, "server": {"address": "127.0.0.1", "port": )" + std::to_string(proxy.port()) +
        R"(, "credentials": {"username": "proxyuser", "password": "proxy secret"}}}}}})";
    fake_engine::Reset(json_loads(settings.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_proxy_attach();
    const size_t proxied_before = proxy.Requests().size();
    size_t direct = 0;
    const std::vector<u8> answer = Ask(service, ++handle, &direct);
    ce_proxy_release();
    rpc_api_destroy();

    ASSERT_EQ(answer.size(), 31u);
    EXPECT_EQ(text_at(answer, 28), "NL");
    EXPECT_EQ(direct, c.direct);
    const std::vector<iploc_test::Request> requests = proxy.Requests();
    ASSERT_EQ(requests.size() - proxied_before, c.proxied);
    for (size_t i = proxied_before; i < requests.size(); i++) {
      EXPECT_EQ(requests[i].target,
                std::string("POST http://") + TROV_TEST_IPLOC_HOST + ":80/ip_locate_iso2");
    }
    if (c.proxied) {
      // base64("proxyuser:proxy secret")
      EXPECT_NE(requests.back().headers.find(
                    "proxy-authorization: Basic cHJveHl1c2VyOnByb3h5IHNlY3JldA=="),
                std::string::npos)
          << requests.back().headers;
    }
  }
}

TEST_F(GeoipRequest, ShortRequestIsRefusedWithoutALookup) {
  iploc_test::FakeService service(80);
  service.Reply(200, iploc_test::ReplyDocument(iploc_test::Node("COUNTRY", "STRING", "NL")));
  size_t lookups = 0;
  const ErrorReply error = error_reply(Ask(service, 40, &lookups, 20));
  EXPECT_EQ(lookups, 0u);
  EXPECT_EQ(error.event_id, 0x1510007Bu);
  EXPECT_NE(error.lines.find("GEOIP"), std::string::npos) << error.lines;
}

}  // namespace
