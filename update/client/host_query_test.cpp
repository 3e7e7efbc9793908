// Questions to the host: the query record the callback receives, its answer
// passed back, the default answer without options or a callback, and the
// question whether to go on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "update/client/update_context.h"

namespace {

struct Seen {
  int kind = 0;
  UpdateQuery query{};
  void *host_data = nullptr;
  long answer = 8192;
};

long recording_host(int kind, void *data, void *host_data) {
  Seen *seen = static_cast<Seen *>(host_data);
  seen->kind = kind;
  std::memcpy(&seen->query, data, sizeof seen->query);
  seen->host_data = host_data;
  return seen->answer;
}

TEST(UpdateHostQuery, CallbackGetsTheRecordAndItsAnswerIsReturned) {
  auto options = std::make_unique<UpdateOptions>();
  std::memset(options.get(), 0, sizeof *options);
  options->size = sizeof(UpdateOptions);
  options->run_ids[0] = 7;
  options->run_ids[1] = 9;
  EXPECT_EQ(upd_call_host_callback(nullptr, 3, 34, 0x4000), 0x4000);
  EXPECT_EQ(upd_call_host_callback(options.get(), 3, 34, 0x4000), 0x4000)
      << "no callback: the default answer";

  Seen seen;
  options->callback = recording_host;
  options->host_data = &seen;
  int a = 1, b = 2;
  EXPECT_EQ(upd_call_host_callback(options.get(), 3, 34, 0x4000, &a, &b), 8192);
  EXPECT_EQ(seen.kind, UPDATE_KIND_QUERY);
  EXPECT_EQ(seen.host_data, &seen);
  EXPECT_EQ(seen.query.query, 3);
  EXPECT_EQ(seen.query.code, 34);
  EXPECT_EQ(seen.query.default_answer, 0x4000u);
  EXPECT_EQ(seen.query.args[0], &a);
  EXPECT_EQ(seen.query.args[1], &b);
  EXPECT_EQ(seen.query.args[2], nullptr);
  EXPECT_EQ(seen.query.run_ids[0], 7u);
  EXPECT_EQ(seen.query.run_ids[1], 9u);
}

// Only the answer 8192 to query 10, code 130, means go on; without a
// callback the default answer (0x4000) does not.
TEST(UpdateHostQuery, GoingOnNeedsTheHostsYes) {
  const auto owned = std::make_unique<Seen>();  // outlives the options that point at it
  Seen &seen = *owned;
  auto options = std::make_unique<UpdateOptions>();
  std::memset(options.get(), 0, sizeof *options);
  options->size = sizeof(UpdateOptions);
  EXPECT_FALSE(upd_ask_continue(options.get()));
  options->callback = recording_host;
  options->host_data = &seen;
  for (long answer : {8192L, 0x4000L, 0L, 8193L}) {
    seen.answer = answer;
    EXPECT_EQ(upd_ask_continue(options.get()), answer == 8192) << answer;
    EXPECT_EQ(seen.query.query, 10);
    EXPECT_EQ(seen.query.code, 130);
    EXPECT_EQ(seen.query.default_answer, 0x4000u);
  }
}

}  // namespace
