/*
 * Checks that the last error is kept per thread, starts out as zero and survives being read or
 * turned into text.
 */
#include "platform/lasterr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

TEST(LastError, IsPerThreadAndPacksKindLow) {
  qor_lasterr_set(QOR_KIND_RESULT, 7013);
  EXPECT_EQ(qor_lasterr_get(), (u64{7013} << 32) | 3u);

  // Starts at 1 so that the 0 expected below can only come from the new thread's own zeroed
  // record.
  u64 seen_by_other = 1;
  std::thread([&] {
    seen_by_other = qor_lasterr_get();
    qor_lasterr_set_code(QOR_E_EXISTS);
  }).join();
  EXPECT_EQ(seen_by_other, 0u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7013));
}

TEST(LastError, ThreadThatNeverFailedReadsSuccess) {
  u64 packed = 1;
  unsigned code = 1;
  std::string text;
  std::thread([&] {
    packed = qor_lasterr_get();
    code = qor_lasterr_code();
    text = qor_lasterr_text();
  }).join();
  EXPECT_EQ(packed, qor_lasterr_pack(0, 0));
  EXPECT_EQ(code, 0u);
  // The zeroed pair has kind 0, QOR_KIND_ERRNO, so its text is that of errno 0.
  EXPECT_EQ(text, strerror(0));
}

// Reading, converting and rendering the last error are not failures: they
// leave the stored pair as it was.
TEST(LastError, ReadingItLeavesItUntouched) {
  qor_lasterr_set(QOR_KIND_GAI, -2);
  EXPECT_EQ(qor_lasterr_code(), 1u);
  EXPECT_STREQ(qor_lasterr_text(), "Host not found");
  qor_errno_text(static_cast<unsigned>(-3));
  qor_result_text(7023);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_GAI, -2));
}
