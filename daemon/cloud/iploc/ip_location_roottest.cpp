// The zeroed record reaches the build's default endpoint: inside a private
// network namespace with /etc as an overlay, the default host maps to
// 127.0.0.1, where the scripted service listens on port 80.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/cloud/iploc/ip_location.h"
#include "daemon/cloud/iploc/iploc_testutil.h"

namespace {

// True when /etc is a mount of its own, as the sandbox's overlay is: the
// machine's own /etc must never be written.
bool etc_is_private() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // Fields: id, parent, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && fields >> field; i++) mount_point = field;
    if (mount_point == "/etc") return true;
  }
  return false;
}

TEST(IpLocationRoot, ZeroedRecordUsesTheDefaultEndpoint) {
  if (!getenv("TROV_IPLOC_DAEMON_SANDBOX")) GTEST_SKIP() << "needs the sandbox's --daemon option";
  ASSERT_TRUE(etc_is_private()) << "run only inside the sandbox's /etc overlay";
  std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << TROV_TEST_IPLOC_HOST << "\n";
  iploc_test::FakeService service(80);
  service.Reply(200, iploc_test::ReplyDocument(iploc_test::Node("COUNTRY", "STRING", "NL")));
  ip_location_server server;
  memset(&server, 0, sizeof server);
  char code[8] = "";
  ASSERT_EQ(locate_ip_country(&server, code, sizeof code), IPLOC_OK);
  EXPECT_STREQ(code, "NL");
  std::vector<iploc_test::Request> requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "POST /ip_locate_iso2");
  EXPECT_NE(requests[0].headers.find(std::string("host: ") + TROV_TEST_IPLOC_HOST),
            std::string::npos)
      << requests[0].headers;
  EXPECT_EQ(requests[0].body, iploc_test::kRequestDocument);
}

}  // namespace
