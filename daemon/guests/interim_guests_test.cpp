// The connector's services before their Parts: no agent runs, no guest
// file opens.
#include <gtest/gtest.h>

#include "daemon/guests/agents.h"
#include "daemon/guests/sva_file_stream.h"

namespace {

TEST(InterimMgmt, FailClosed) {
  EXPECT_FALSE(mdm_agent_enabled());

  CSvaFileStream stream;
  CSvaFileStream::Init(&stream, {nullptr, nullptr, "564d1234-0000-0000-0000-000000000000", "ref-7"});
  EXPECT_STREQ(stream.MachineUuid(), "564d1234-0000-0000-0000-000000000000");
  EXPECT_STREQ(stream.GuestObjectRef(), "ref-7");
  EXPECT_EQ(stream.Init("/guest/file", nullptr, STREAM_INIT_SCRAMBLED), STREAM_E_INVALID_ARG);
  EXPECT_EQ(stream.Init("/guest/file", nullptr, 0), 0);
  EXPECT_EQ(stream.Open(STREAM_MODE_READ), SVA_STREAM_E_UNAVAILABLE);
}

}  // namespace
