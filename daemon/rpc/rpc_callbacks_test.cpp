// The watch ids: unique and never 0xFFFFFFFF.
#include <gtest/gtest.h>

#include "daemon/rpc/rpc_requests.h"

namespace {

// Checks the successor rule, with 0xFFFFFFFE going to 0, and that two ids taken in a row follow
// it, whatever the first one was.
TEST(RpcCallbackIds, CountOnAndWrapBeforeTheLastValue) {
  struct Case {
    u32 id;
    u32 after;
  } cases[] = {{0, 1}, {41, 42}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {0xFFFFFFFEu, 0}};
  for (const Case &c : cases) EXPECT_EQ(rpc_callback_id_after(c.id), c.after) << c.id;
  const u32 first = rpc_callback_next_id();
  EXPECT_EQ(rpc_callback_next_id(), rpc_callback_id_after(first));
}

}  // namespace
