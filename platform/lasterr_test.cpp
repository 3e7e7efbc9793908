#include "platform/lasterr.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsPerThreadAndPacksKindLow) {
  qor_lasterr_set(QOR_KIND_RESULT, 7013);
  EXPECT_EQ(qor_lasterr_get(), (u64{7013} << 32) | 3u);

  u64 seen_by_other = 1;
  std::thread([&] { seen_by_other = qor_lasterr_get(); }).join();
  EXPECT_EQ(seen_by_other, 0u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7013));
}
