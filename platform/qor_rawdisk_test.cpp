/*
 * Checks the parts of the raw-disk code that need no block device: the CHS/LBA arithmetic and the
 * refusal of bad arguments. The conversions read only the geometry, so they run on bare handles
 * built in memory, and the same kind of handle, having no file, shows that seek and read refuse
 * it. Opening is tried only with paths that must fail, and the last error is compared to show
 * which refusals leave it alone.
 */
#include "platform/qor_rawdisk.h"

#include <gtest/gtest.h>

#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"

namespace {

// The handle lives on the caller's stack with a null file, so it must not go to qor_disk_close,
// which frees its argument.
qor_disk geometry(u32 heads, u32 sectors_per_track) {
  qor_disk disk{};
  disk.heads = heads;
  disk.sectors_per_track = sectors_per_track;
  disk.sector_size = 512;
  return disk;
}

TEST(QorDiskChs, ConvertsBothWays) {
  struct Case {
    u32 heads, spt;
    u64 cylinder;
    u32 head;
    u32 sector;
    u64 lba;
  } cases[] = {
      {255, 63, 0, 0, 1, 0},
      {255, 63, 1, 0, 1, 16065},
      {255, 63, 0, 1, 1, 63},
      {255, 63, 0, 0, 63, 62},
      {255, 63, 2, 254, 63, 48194},
      {16, 63, 1000, 15, 63, 1009007},
      {255, 63, 200000, 3, 5, 200000ull * 16065 + 3 * 63 + 4},
  };
  // Each case runs in both directions. The last one, 3213000200 - 7 = 3213000193, does not fit a
  // signed 32-bit number.
  for (const Case &c : cases) {
    qor_disk disk = geometry(c.heads, c.spt);
    u64 lba = 0;
    ASSERT_EQ(qor_disk_chs_to_lba(&disk, 1, c.head, c.cylinder, c.sector, &lba), 0);
    EXPECT_EQ(lba, c.lba);
    // No case expects 99, so an output left unwritten would show.
    u32 head = 99;
    u64 cylinder = 99;
    u8 sector = 99;
    ASSERT_EQ(qor_disk_lba_to_chs(&disk, 1, static_cast<i64>(c.lba), &head, &cylinder, &sector), 0);
    EXPECT_EQ(cylinder, c.cylinder) << c.lba;
    EXPECT_EQ(head, c.head) << c.lba;
    EXPECT_EQ(sector, c.sector) << c.lba;
  }
}

TEST(QorDiskChs, RefusesWhatHasNoAnswer) {
  qor_disk disk = geometry(255, 63);
  u64 lba = 7;
  u32 head = 0;
  u64 cylinder = 0;
  // The sector is one byte: neighbouring memory must stay untouched.
  struct {
    u8 sector;
    u8 after[3];
  } out = {0, {0xEE, 0xEE, 0xEE}};
  EXPECT_EQ(qor_disk_chs_to_lba(&disk, 0, 0, 0, 1, &lba), -1);
  EXPECT_EQ(qor_disk_chs_to_lba(&disk, 2, 0, 0, 1, &lba), -1);
  EXPECT_EQ(qor_disk_chs_to_lba(&disk, 1, 0, 0, 0, &lba), -1);
  EXPECT_EQ(qor_disk_chs_to_lba(nullptr, 1, 0, 0, 1, &lba), -1);
  // The refused conversions must leave the output as it was.
  EXPECT_EQ(lba, 7u);
  EXPECT_EQ(qor_disk_lba_to_chs(&disk, 1, -1, &head, &cylinder, &out.sector), -1);
  EXPECT_EQ(qor_disk_lba_to_chs(&disk, 0, 5, &head, &cylinder, &out.sector), -1);
  // 16065 * 3 + 62 is the last sector of the first track in cylinder 3, hence sector 63.
  EXPECT_EQ(qor_disk_lba_to_chs(&disk, 1, 16065 * 3 + 62, &head, &cylinder, &out.sector), 0);
  EXPECT_EQ(out.sector, 63);
  EXPECT_EQ(out.after[0], 0xEE);
  EXPECT_EQ(out.after[2], 0xEE);
}

TEST(QorDisk, MissingHandlesAndNonDevices) {
  // A marker error: the calls up to the comparison below must not replace it.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_EOF);
  char buf[512];
  EXPECT_EQ(qor_disk_seek(nullptr, 0, 0), -1);
  EXPECT_EQ(qor_disk_read(nullptr, buf, 1), -1);
  EXPECT_EQ(qor_disk_write(nullptr, buf, 1), -1);
  EXPECT_EQ(qor_disk_get_size(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qor_disk_close(nullptr), -1);
  EXPECT_EQ(qor_disk_open(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(qor_disk_open_drive(nullptr, nullptr, 1), nullptr);
  EXPECT_EQ(qor_disk_enum_next(nullptr, buf, sizeof buf), -1);
  qor_disk_enum_free(nullptr);
  qor_disk no_file = geometry(255, 63);
  EXPECT_EQ(qor_disk_seek(&no_file, 0, 0), -1);
  EXPECT_EQ(qor_disk_read(&no_file, buf, 1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EOF));

  // A regular file has no sector size: it is no disk.
  file_test::TempDir dir;
  file_test::write_file(dir / "image", std::string(1 << 20, '\0'));
  EXPECT_EQ(qor_disk_open((dir / "image").c_str(), nullptr, 3), nullptr);
  EXPECT_EQ(qor_disk_open_volume((dir / "absent").c_str(), nullptr, 1), nullptr);
}

}  // namespace
