// locate_ip_country against a scripted service and a scripted proxy on
// 127.0.0.1.
#include "daemon/cloud/iploc/ip_location.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/cloud/iploc/iploc_testutil.h"

using iploc_test::FakeService;
using iploc_test::Node;
using iploc_test::ReplyDocument;

namespace {

ip_location_server Direct(int port) {
  ip_location_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.host, "127.0.0.1");
  server.port = static_cast<u32>(port);
  strcpy(server.path, "/locate/here");
  return server;
}

const std::string kGood = ReplyDocument(Node("IP", "STRING", "192.0.2.7") +
                                        Node("ERROR", "DWORD", "0") +
                                        Node("COUNTRY", "STRING", "DE"));

TEST(IpLocation, SendsOnePostWithTheRequestDocument) {
  FakeService service;
  service.Reply(200, kGood);
  ip_location_server server = Direct(service.port());
  char code[8] = "";
  ASSERT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_OK);
  EXPECT_STREQ(code, "DE");
  std::vector<iploc_test::Request> requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "POST /locate/here");
  EXPECT_EQ(requests[0].body, iploc_test::kRequestDocument);
  EXPECT_EQ(requests[0].headers.find("authorization"), std::string::npos) << "no credentials";
}

TEST(IpLocation, RepliesGiveTheirResults) {
  FakeService service;
  ip_location_server server = Direct(service.port());
  const std::string de = Node("COUNTRY", "STRING", "DE");
  struct Case {
    const char *name;
    std::string reply;
    u32 code_size;
    int result;
    const char *code;  // what code_out holds afterwards
  } cases[] = {
      {"code read", kGood, 8, IPLOC_OK, "DE"},
      {"hexadecimal ERROR", ReplyDocument(Node("ERROR", "DWORD", "1A") + de), 8,
       IPLOC_SERVICE_ERROR, "--"},
      {"no COUNTRY node", ReplyDocument(Node("ERROR", "DWORD", "0")), 8, IPLOC_OK, ""},
      {"no COUNTRY node, no room", ReplyDocument(Node("ERROR", "DWORD", "0")), 0, IPLOC_TOO_SMALL,
       "--"},
      {"code without room for its terminator", kGood, 2, IPLOC_TOO_SMALL, "--"},
      {"code with just enough room", kGood, 3, IPLOC_OK, "DE"},
      {"COUNTRY of TYPE DWORD", ReplyDocument(Node("COUNTRY", "DWORD", "DE")), 8, IPLOC_OK, ""},
      {"SECTION ID with a leading zero", ReplyDocument(de, "02000304"), 8, IPLOC_OK, "DE"},
      {"other SECTION ID", ReplyDocument(de, "2000305"), 8, IPLOC_XML, "--"},
      {"names in any case",
       "<?xml version=\"1.0\"?><reply><section id=\"2000304\"><iplocresponse>"
       "<node name=\"country\" type=\"string\" value=\"FR\"></node></iplocresponse></section></reply>",
       8, IPLOC_OK, "FR"},
      {"missing IPLOCRESPONSE",
       "<?xml version=\"1.0\"?><IPLOC><SECTION ID=\"2000304\">" + de + "</SECTION></IPLOC>", 8,
       IPLOC_XML, "--"},
      {"not XML", "country=DE", 8, IPLOC_XML, "--"},
      {"code with a blank", ReplyDocument(Node("COUNTRY", "STRING", "D E")), 8, IPLOC_XML, "--"},
      {"500 answer", "", 8, IPLOC_TRANSPORT, "--"},
      {"empty body", "", 8, IPLOC_TRANSPORT, "--"},
  };
  for (const Case &c : cases) {
    service.Reply(std::string(c.name) == "500 answer" ? 500 : 200, c.reply);
    char code[8] = "--";
    EXPECT_EQ(locate_ip_country(&server, code, c.code_size), c.result) << c.name;
    EXPECT_STREQ(code, c.code) << c.name;
  }
  EXPECT_EQ(service.Requests().size(), std::size(cases));
}

TEST(IpLocation, RefusedConnectionIsATransportFailure) {
  int port;
  {
    FakeService gone;
    port = gone.port();
  }
  ip_location_server server = Direct(port);
  char code[8] = "--";
  EXPECT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_TRANSPORT);
  EXPECT_STREQ(code, "--");
}

// Through a proxy the request line carries the absolute form, so the
// proxy's log shows which endpoint was chosen; nothing needs resolving.
TEST(IpLocation, ThroughAProxyWithItsCredentials) {
  FakeService proxy(0, FakeService::PROXY);
  proxy.Reply(200, kGood);
  ip_location_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.proxy_host, "127.0.0.1");
  server.proxy_port = static_cast<u32>(proxy.port());
  strcpy(server.proxy_user, "proxyuser");
  strcpy(server.proxy_password, "proxy secret");
  char code[8];

  std::string long_host(255, 'h');
  memcpy(server.host, long_host.data(), 255);
  server.port = 8080;
  strcpy(server.path, "/where");
  ASSERT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_OK);
  EXPECT_STREQ(code, "DE");

  // An unterminated host (256 characters) or an empty one selects the
  // default endpoint whatever port and path say.
  memset(server.host, 'x', sizeof server.host);
  ASSERT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_OK);
  server.host[0] = '\0';
  ASSERT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_OK);

  // Each call: the first try, the proxy's 407, the try with credentials.
  std::vector<iploc_test::Request> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::string default_target =
      std::string("POST http://") + TROV_TEST_IPLOC_HOST + ":80/ip_locate_iso2";
  const std::string targets[] = {"POST http://" + long_host + ":8080/where", default_target,
                                 default_target};
  for (size_t i = 0; i < requests.size(); i++) {
    const iploc_test::Request &r = requests[i];
    EXPECT_EQ(r.target, targets[i / 2]) << i;
    // base64("proxyuser:proxy secret") once the proxy asked for it.
    EXPECT_EQ(r.headers.find("proxy-authorization: Basic cHJveHl1c2VyOnByb3h5IHNlY3JldA==") !=
                  std::string::npos,
              i % 2 == 1)
        << r.headers;
    EXPECT_EQ(("\n" + r.headers).find("\nauthorization:"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, iploc_test::kRequestDocument);
  }
}

}  // namespace
