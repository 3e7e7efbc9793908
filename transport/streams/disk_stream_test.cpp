// Tests of the disk stream that need no device: arguments, the device
// selector and every operation on a stream without an open device.
#include "transport/streams/disk_stream.h"

#include <gtest/gtest.h>

#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

// Checks the refusals on the way to an open disk stream: a missing name, a missing device
// selector, a path that is no block device and a path that does not exist. A second test calls the
// operations on a stream that was never opened, where those that need the handle fail while Close
// and the metadata length query still answer.
TEST(DiskStreamTest, NeedsANameADeviceSelectorAndABlockDevice) {
  TempDir dir;
  write_file(dir / "f", std::string(4096, 'x'));
  param_list selector[3];
  ParamListInit(selector, sizeof selector);
  ParamListAdd(selector, sizeof selector, STREAM_OPT_DISK_A, nullptr, 0);

  CDiskStream unnamed;
  EXPECT_EQ(STREAM_E_INVALID_ARG, unnamed.Init(nullptr, selector, STREAM_MODE_READ));
  CDiskStream no_selector;
  EXPECT_EQ(STREAM_OK, no_selector.Init((dir / "f").c_str(), nullptr, 0));  // opens nothing
  // Init kept the name, so this Open gets as far as the selector check.
  EXPECT_EQ(STREAM_E_NO_DEVICE, no_selector.Open(STREAM_MODE_READ));
  CDiskStream plain_file;
  EXPECT_NE(STREAM_OK, plain_file.Init((dir / "f").c_str(), selector, STREAM_MODE_READ));
  CDiskStream missing;
  EXPECT_EQ(STREAM_E_NOT_FOUND, missing.Init((dir / "none").c_str(), selector, STREAM_MODE_READ));
}

TEST(DiskStreamTest, WithoutADeviceEverythingFails) {
  CDiskStream s;
  char buf[512];
  u32 head = 0, sector = 0;
  u64 cylinder = 0, lba = 0;
  EXPECT_EQ(-1, s.Read(-1, buf, sizeof buf));
  EXPECT_EQ(-1, s.Read(0, buf, sizeof buf));
  EXPECT_EQ(-1, s.Write(-1, buf, sizeof buf));
  EXPECT_EQ(-1, s.Seek(0, 0));
  EXPECT_EQ(-1, s.GetSize());
  EXPECT_EQ(STREAM_OK, s.Close());
  EXPECT_EQ(STREAM_E_NOT_OPEN, s.LbaToChs(1, 5, &head, &cylinder, &sector));
  EXPECT_EQ(STREAM_E_NOT_OPEN, s.ChsToLba(1, 0, 0, 1, &lba));
  u64 len = 0;
  EXPECT_EQ(STREAM_E_INVALID_ARG, s.GetMetadata(nullptr, nullptr));
  EXPECT_EQ(STREAM_E_BUFFER_TOO_SMALL, s.GetMetadata(nullptr, &len));
  // The needed length comes back although the buffer is too small: an 8-byte header plus the
  // 4-byte sector size.
  EXPECT_EQ(12u, len);
}

}  // namespace
