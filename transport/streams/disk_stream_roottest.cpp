// Root tests of the disk stream on a loop device over a file in a private
// directory; skipped with the reason when no loop device can be set up.
// No other device is ever opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "transport/streams/disk_stream.h"
#include "transport/streams/stream_test_util.h"

namespace {

using namespace stream_test;

// A loop device over a backing file, detached when it goes (and by the
// kernel on last close should the test die first).
class LoopDevice {
 public:
  LoopDevice(const std::string &backing, u32 sector_size) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      why_ = "no /dev/loop-control";
      return;
    }
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    for (int attempt = 0; attempt < 8 && fd_ < 0 && file >= 0; ++attempt) {
      const int index = ioctl(control, LOOP_CTL_GET_FREE);
      if (index < 0) break;
      path_ = "/dev/loop" + std::to_string(index);
      const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) break;
      if (ioctl(fd, LOOP_SET_FD, file) == 0) {
        fd_ = fd;
      } else {
        close(fd);  // taken meanwhile: try another
      }
    }
    if (file >= 0) close(file);
    close(control);
    if (fd_ < 0) {
      why_ = "cannot attach a loop device";
      return;
    }
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd_, LOOP_SET_STATUS64, &info) != 0 ||
        ioctl(fd_, LOOP_SET_BLOCK_SIZE, static_cast<unsigned long>(sector_size)) != 0)
      why_ = "cannot configure the loop device";
  }
  ~LoopDevice() {
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
  }
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  // Empty when usable, else why not.
  const std::string &why_not() const { return why_; }
  const std::string &path() const { return path_; }
  // Writes the device's cached blocks through to the backing file.
  void sync() const { fsync(fd_); }

 private:
  int fd_ = -1;
  std::string path_;
  std::string why_;
};

class DiskStreamRootTest : public ::testing::TestWithParam<u32> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    backing_ = dir_ / "disk";
    write_file(backing_, content(kData, 7), 0600);
    // The raw disk layer wants at least one cylinder of its fallback
    // geometry (255 heads of 63 sectors of up to 4096 bytes): make the
    // device that large, sparsely.
    if (truncate(backing_.c_str(), kSize) != 0) GTEST_SKIP() << "cannot size the backing file";
    loop_ = std::make_unique<LoopDevice>(backing_, GetParam());
    if (!loop_->why_not().empty()) GTEST_SKIP() << loop_->why_not();
    ParamListInit(selector_, sizeof selector_);
    ParamListAdd(selector_, sizeof selector_, STREAM_OPT_DISK_B, nullptr, 0);
  }

  static constexpr size_t kData = 0x100000;
  static constexpr size_t kSize = 128 * kData;
  TempDir dir_;
  std::string backing_;
  std::unique_ptr<LoopDevice> loop_;
  param_list selector_[3];
};

TEST_P(DiskStreamRootTest, ReadsAndWritesWholeSectors) {
  const u32 sector = GetParam();
  const std::string data = content(kData, 7);
  CDiskStream s;
  ASSERT_EQ(STREAM_OK,
            s.Init(loop_->path().c_str(), selector_, STREAM_MODE_READ | STREAM_MODE_WRITE));
  EXPECT_EQ(STREAM_E_ALREADY_OPEN, s.Open(STREAM_MODE_READ));
  EXPECT_EQ(static_cast<i64>(kSize), s.GetSize());
  u8 meta[12];
  u64 len = sizeof meta;
  ASSERT_EQ(STREAM_OK, s.GetMetadata(meta, &len));
  u32 reported;
  memcpy(&reported, meta + 8, 4);
  EXPECT_EQ(sector, reported);

  std::string buf(2 * sector, 0);
  EXPECT_EQ(-1, s.Read(0, buf.data(), 1000));
  EXPECT_EQ(-1, s.Read(sector / 2, buf.data(), sector));
  EXPECT_EQ(2 * static_cast<i64>(sector), s.Read(sector, buf.data(), 2 * sector));
  EXPECT_TRUE(buf == data.substr(sector, 2 * sector));
  EXPECT_EQ(3 * static_cast<i64>(sector), s.Seek(0, 1));
  EXPECT_EQ(static_cast<i64>(kSize), s.Seek(0, 2));
  EXPECT_EQ(static_cast<i64>(kSize - sector), s.Seek(-static_cast<i64>(sector), 2));

  const std::string block(sector, 'Q');
  EXPECT_EQ(static_cast<i64>(sector), s.Write(4 * sector, block.data(), sector));
  EXPECT_EQ(-1, s.Write(-1, block.data(), sector - 1));
  EXPECT_EQ(STREAM_OK, s.Close());
  EXPECT_EQ(-1, s.GetSize());
  loop_->sync();
  std::string after(kData, '\0');
  const int fd = open(backing_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(static_cast<ssize_t>(kData), pread(fd, after.data(), kData, 0));
  close(fd);
  EXPECT_TRUE(after.substr(4 * sector, sector) == block);
  EXPECT_TRUE(after.substr(0, 4 * sector) == data.substr(0, 4 * sector));
}

TEST_P(DiskStreamRootTest, ConvertsBetweenBlockAddressesAndGeometry) {
  CDiskStream s;
  ASSERT_EQ(STREAM_OK, s.Init(loop_->path().c_str(), selector_, STREAM_MODE_READ));
  for (i64 lba : {0, 1, 62, 63, 1000}) {
    u32 head = 99, sector = 99;
    u64 cylinder = 99, back = 0;
    ASSERT_EQ(STREAM_OK, s.LbaToChs(1, lba, &head, &cylinder, &sector)) << lba;
    EXPECT_GE(sector, 1u);
    ASSERT_EQ(STREAM_OK, s.ChsToLba(1, head, cylinder, sector, &back)) << lba;
    EXPECT_EQ(static_cast<u64>(lba), back);
  }
  u32 head, sector;
  u64 cylinder, lba;
  EXPECT_EQ(STREAM_E_FAILED, s.LbaToChs(2, 5, &head, &cylinder, &sector));
  EXPECT_EQ(STREAM_E_FAILED, s.ChsToLba(1, 0, 0, 0, &lba));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DiskStreamRootTest, ::testing::Values(512u, 4096u));

}  // namespace
