// The management agent's server as the VM settings script's output names it.
#include <gtest/gtest.h>

#include <string>

#include "platform/buffer.h"
#include "syscon/screens/agent_install.h"

namespace {

// Feeds agent_server_from_output one script output per table row and compares the host and port it
// returns. The rows cover the line's position in the text, both ends of the port range, unusable
// ports that fall back to 2222, a line without a colon, a longer key that merely contains the
// wanted one, and empty or absent output.
TEST(AgentServer, TakenFromTheHostAndPortLine) {
  const struct {
    const char *output;  // nullptr: no output buffer at all
    const char *host;
    int port;
  } cases[] = {
      {"ZAL_HOST_PORT:mgmt.example:8443\n", "mgmt.example", 8443},
      {"first line\nZAL_HOST_PORT:mgmt.example:8443\nlast line\n", "mgmt.example", 8443},
      {"ZAL_HOST_PORT:mgmt.example:8443", "mgmt.example", 8443},
      {"ZAL_HOST_PORT:mgmt.example:1\n", "mgmt.example", 1},
      {"ZAL_HOST_PORT:mgmt.example:65535\n", "mgmt.example", 65535},
      {"ZAL_HOST_PORT:mgmt.example:70000\n", "mgmt.example", 2222},
      {"ZAL_HOST_PORT:mgmt.example:0\n", "mgmt.example", 2222},
      {"ZAL_HOST_PORT:mgmt.example:\n", "mgmt.example", 2222},
      {"ZAL_HOST_PORT:mgmt.example:-8443\n", "mgmt.example", 2222},
      {"ZAL_HOST_PORT:mgmt.example:99999999999999999999\n", "mgmt.example", 2222},
      {"ZAL_HOST_PORT:mgmt.example\n", "", 2222},
      {"ZAL_HOST_PORT:mgmt.example:port:8443\n", "mgmt.example", 2222},
      {"NOT_ZAL_HOST_PORT:mgmt.example:8443\n", "", 2222},
      {"VSHIELD_ADDR:vs.example\n", "", 2222},
      {"", "", 2222},
      {nullptr, "", 2222},
  };
  for (const auto &c : cases) {
    buffer *out = nullptr;
    if (c.output) {
      out = BufferNew(16);
      ASSERT_NE(out, nullptr);
      ASSERT_NE(BufferAppendString(out, c.output), nullptr);
    }
    // Both variables start with values no row expects, so a path that returns without setting them
    // fails the comparison instead of passing on leftovers.
    std::string host = "left over";
    int port = -1;
    agent_server_from_output(out, &host, &port);
    EXPECT_EQ(host, c.host) << (c.output ? c.output : "(no output)");
    EXPECT_EQ(port, c.port) << (c.output ? c.output : "(no output)");
    BufferFree(out);
  }
}

}  // namespace
