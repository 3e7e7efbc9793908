// Questions to the host: the query record the callback receives, its answer
// passed back, and the default answer without options or a callback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "update/client/update_context.h"

namespace {

struct Seen {
  int kind = 0;
  UpdateQuery query{};
  void *host_data = nullptr;
};

long recording_host(int kind, void *data, void *host_data) {
  Seen *seen = static_cast<Seen *>(host_data);
  seen->kind = kind;
  std::memcpy(&seen->query, data, sizeof seen->query);
  seen->host_data = host_data;
  return 8192;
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

}  // namespace
