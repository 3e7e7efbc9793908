// The local-volume table over stand-ins: a blkid script printing captured
// lines, a fake /sys/block tree with removable flags, a fake udev database
// and device nodes made in a temporary directory.
#include "daemon/onaccess/local_volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/config/testing/event_records.h"
#include "platform/btree.h"

namespace {

// Runs the real table code against a small imitation system under a temporary directory. SetUp
// creates the trees and nodes and points the process-wide sources at them, and TearDown frees the
// table and restores the defaults. Tests write their input with Blkid and Udev, call
// local_volumes_build and compare what rows() copies out of the table. The block nodes need root,
// so without it the fixture's tests are skipped, while the hex_to_bytes test needs no fixture and
// still runs.
constexpr u32 kDirOpenEvent = 0x15100043;
constexpr u32 kNoVolumesEvent = 0x15100153;

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// Holds its own copies, so a result does not depend on the table staying alive.
struct Row {
  std::string name, bus, type, fs_type, uuid;
  u64 device;
  std::vector<u8> bytes;
};

// Walks the tree in order of the device number's low word, which lets the tests expect fixed
// positions.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (btree_node *n = BtreeFirst(local_volumes_table()); n; n = BtreeNext(n)) {
    const auto *v = static_cast<const LocalVolume *>(BtreeNodeData(n));
    out.push_back({v->name, v->bus, v->type, v->fs_type, v->uuid, v->device,
                   std::vector<u8>(v->uuid_bytes, v->uuid_bytes + v->uuid_size)});
  }
  return out;
}

class LocalVolumes : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/volumesXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Parents come before children, as mkdir creates one level at a time.
    for (const char *dir : {"/dev", "/udev", "/sys", "/sys/block", "/sys/devices",
                            "/sys/devices/pci", "/sys/devices/pci/block"}) {
      ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0) << dir;
    }
    // Disks: sda and sdb fixed, sdc a USB stick, sdd without a removable
    // flag anywhere above it.
    Disk("sda", 0, "0");
    // The second argument is the disk's minor number; Disk gives its first partition the next one,
    // so sdb1 is 8:17. The nodes made below must carry the same numbers, or the sysfs search finds
    // nothing.
    Disk("sdb", 16, "0");
    Disk("sdc", 32, "1");
    Disk("sdd", 48, nullptr);
    // A link back up, as sysfs has them: the walk must not loop.
    ASSERT_EQ(symlink("../../..", (root_ + "/sys/devices/pci/block/sda/subsystem").c_str()), 0);
    for (const auto &node : {std::make_pair("sda1", 1), std::make_pair("sdb1", 17),
                             std::make_pair("sdc1", 33), std::make_pair("sdd1", 49)}) {
      if (mknod((root_ + "/dev/" + node.first).c_str(), S_IFBLK | 0600, makedev(8, node.second)) != 0) {
        // Leaves SetUp before the sources are changed; TearDown still runs and removes the
        // directory.
        GTEST_SKIP() << "no device nodes can be made here (not root)";
      }
    }
    // A regular file that exists, to show that a path which is no block device is passed over.
    write_file(root_ + "/dev/plain", "not a device");
    LocalVolumeSources sources;
    sources.blkid = root_ + "/blkid";
    sources.sys_block = root_ + "/sys/block";
    sources.udev_db = root_ + "/udev";
    sources.dev_dir = root_ + "/dev";
    local_volumes_sources_set(sources);
  }
  void TearDown() override {
    local_volumes_free();
    // The sources are shared by the whole process, so a later test would otherwise look in a
    // deleted directory.
    local_volumes_sources_set(LocalVolumeSources());
    std::system(("rm -rf " + root_).c_str());
  }

  // Lays out a disk as sysfs does: the real directory lies under devices, and /sys/block holds
  // only a relative link to it. The partition gets a "dev" file but no removable flag, so the code
  // has to climb to the disk's directory. A null removable leaves the flag out altogether.
  void Disk(const std::string &name, int minor_number, const char *removable) {
    const std::string dir = root_ + "/sys/devices/pci/block/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/" + name + "1").c_str(), 0755), 0);
    write_file(dir + "/dev", "8:" + std::to_string(minor_number) + "\n");
    write_file(dir + "/" + name + "1/dev", "8:" + std::to_string(minor_number + 1) + "\n");
    if (removable) write_file(dir + "/removable", std::string(removable) + "\n");
    ASSERT_EQ(symlink(("../devices/pci/block/" + name).c_str(),
                      (root_ + "/sys/block/" + name).c_str()),
              0);
  }

  void Blkid(const std::string &lines, int status = 0) {
    write_file(root_ + "/blkid.out", lines);
    const std::string script = root_ + "/blkid";
    write_file(script, "#!/bin/sh\ncat '" + root_ + "/blkid.out'\nexit " +
                           std::to_string(status) + "\n");
    // The script is started by its path, so it needs the execute permission.
    chmod(script.c_str(), 0755);
  }

  void Udev(const std::string &file, const std::string &text) {
    write_file(root_ + "/udev/" + file, text);
  }

  std::string root_;
};

TEST_F(LocalVolumes, BlkidLinesOfFixedDisksBecomeVolumes) {
  const std::string dev = root_ + "/dev/";
  // Only the first two lines may give rows; they cover double quotes, single quotes and no quotes.
  // The others fail in turn by a removable disk, no colon (twice), a regular file, a missing path
  // and no UUID.
  Blkid(dev + "sda1: UUID=\"0f2c-11aa\" BLOCK_SIZE=\"4096\" TYPE=\"ext4\"\n" +
        dev + "sdb1: LABEL=\"data\" UUID='0123456789abcdef0123456789ABCDEF' TYPE=xfs PARTUUID=\"9\"\n" +
        dev + "sdc1: UUID=\"aaaa-bbbb\" TYPE=\"vfat\"\n" +
        "no colon on this line\n" +
        dev + "sda1 TYPE=\"ext4\"\n" +
        dev + "plain: UUID=\"1234\" TYPE=\"ext4\"\n" +
        root_ + "/missing: UUID=\"1234\" TYPE=\"ext4\"\n" +
        dev + "sdb1: TYPE=\"swap\"\n");
  event_records::Capture events;
  local_volumes_build();
  const std::vector<Row> seen = rows();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, dev + "sda1");
  EXPECT_EQ(seen[0].device, makedev(8, 1));
  EXPECT_EQ(seen[0].bus, "-");
  EXPECT_EQ(seen[0].type, "-");
  EXPECT_EQ(seen[0].fs_type, "ext4");
  EXPECT_EQ(seen[0].uuid, "0f2c-11aa");
  EXPECT_EQ(seen[0].bytes, (std::vector<u8>{0x0f, 0x2c, 0x11, 0xaa}));
  EXPECT_EQ(seen[1].fs_type, "xfs");
  EXPECT_EQ(seen[1].bytes.size(), 16u);
  // The removable sdc1 counts as a flag that was read, so the udev database, which is empty here,
  // is not consulted and nothing is logged.
  EXPECT_TRUE(events.Ids().empty());

  const struct {
    u64 device;
    u64 id;
  } ids[] = {{makedev(8, 1), 0xaa112c0fu},
             {makedev(8, 17), 0xefcdab8967452301ull},
             {makedev(8, 33), 0},
             {makedev(9, 5), 0}};
  for (const auto &c : ids) {
    EXPECT_EQ(volume_id_of_device(static_cast<u32>(c.device), static_cast<u32>(c.device >> 32)),
              c.id)
        << c.device;
  }
  local_volumes_free();
  EXPECT_EQ(volume_id_of_device(static_cast<u32>(makedev(8, 1)), 0), 0u);
}

TEST_F(LocalVolumes, TheUdevDatabaseStandsInWhenBlkidCannotBeUsed) {
  // Of the six records this one and the two with missing nodes qualify. The others fail by the usb
  // bus, the swap file system and the cd type.
  Udev("b8:1", "S:disk/by-id/x\nN:sda1\nE:ID_BUS=ata\nE:ID_TYPE=disk\nE:ID_FS_TYPE=ext4\n"
               "E:ID_FS_UUID=1111-2222\nE:ID_FS_UUID_ENC=1111-2222\n");
  Udev("b8:17", "N:sdb1\nE:ID_BUS=usb\nE:ID_TYPE=disk\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=33\n");
  Udev("b8:33", "N:sdc1\nE:ID_BUS=scsi\nE:ID_TYPE=disk\nE:ID_FS_TYPE=swap\nE:ID_FS_UUID=44\n");
  Udev("b9:1", "N:gone1\nE:ID_BUS=scsi\nE:ID_TYPE=disk\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=55\n");
  Udev("b9:2", "N:gone2\nE:ID_BUS=scsi\nE:ID_TYPE=disk\nE:ID_FS_TYPE=ext4\nE:ID_FS_UUID=66");
  Udev("b9:3", "N:sdd1\nE:ID_BUS=ata\nE:ID_TYPE=cd\nE:ID_FS_TYPE=iso9660\nE:ID_FS_UUID=77\n");
  const struct {
    const char *name;
    const char *blkid;  // none: no blkid program
    int status;
  } cases[] = {{"no blkid", nullptr, 0},
               {"blkid failing", "", 2},
               {"a removable flag not found", "/dev/sdd1: UUID=\"1\" TYPE=\"ext4\"\n", 0}};
  for (const auto &c : cases) {
    // Removes the script of the previous case, so that the case without blkid really has none.
    unlink((root_ + "/blkid").c_str());
    if (c.blkid) {
      std::string text = c.blkid;
      // Puts the temporary directory in front, so the line names the sdd1 node made by SetUp. No
      // directory above that disk has a removable flag, which makes the blkid run incomplete.
      if (!text.empty()) text = root_ + text;
      Blkid(text, c.status);
    }
    local_volumes_build();
    const std::vector<Row> seen = rows();
    // Three records qualify, but two of them share device 0 and so take one place.
    ASSERT_EQ(seen.size(), 2u) << c.name;
    // The missing nodes both have device 0; the first one read stays.
    EXPECT_EQ(seen[0].device, 0u) << c.name;
    EXPECT_TRUE(seen[0].name == "gone1" || seen[0].name == "gone2") << c.name;
    EXPECT_EQ(seen[1].name, "sda1") << c.name;
    EXPECT_EQ(seen[1].device, makedev(8, 1)) << c.name;
    EXPECT_EQ(seen[1].bus, "ata") << c.name;
    EXPECT_EQ(seen[1].type, "disk") << c.name;
    EXPECT_EQ(seen[1].uuid, "1111-2222") << c.name;
  }
}

TEST_F(LocalVolumes, NeitherSourceLeavesAnEmptyTableAndTwoEvents) {
  // The directory is empty, so rmdir succeeds; no blkid script was written either, which leaves
  // both sources unusable.
  rmdir((root_ + "/udev").c_str());
  event_records::Capture events;
  local_volumes_build();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(events.Count(kDirOpenEvent), 1);
  EXPECT_EQ(events.Count(kNoVolumesEvent), 1);
}

TEST_F(LocalVolumes, TheDumpPrintsOneLinePerVolume) {
  Blkid(root_ + "/dev/sda1: UUID=\"0f2c-11aa\" TYPE=\"ext4\"\n");
  testing::internal::CaptureStdout();
  dump_local_volumes();
  // makedev(8, 1) is 2049, and eight hexadecimal digits make the size 4.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "name: " + root_ + "/dev/sda1, dev_t: " + std::to_string(makedev(8, 1)) +
                ", id_bus: -, id_type: -, id_fs_type: ext4, id_fs_uuid: 0f2c-11aa, "
                "id_fs_uuid_raw_size: 4\n");
  EXPECT_EQ(local_volumes_table(), nullptr);
}

TEST(HexToBytes, PacksDigitsTwoPerByte) {
  const struct {
    const char *text;
    std::vector<u8> bytes;
  } cases[] = {{"0f2c-11aa", {0x0f, 0x2c, 0x11, 0xaa}},
               {"AbC", {0xab, 0x0c}},
               {"", {}},
               {"xyz-", {}},
               {"1", {0x01}}};
  for (const auto &c : cases) {
    // Starts at -1 to prove that the size is set to 0 even when no block is returned.
    i32 size = -1;
    u8 *bytes = hex_to_bytes(c.text, &size);
    EXPECT_EQ(std::vector<u8>(bytes, bytes + size), c.bytes) << c.text;
    EXPECT_EQ(bytes == nullptr, c.bytes.empty()) << c.text;
    free(bytes);
  }
  i32 size = 0;
  // 600 digits would make 300 bytes; reading stops after 512 digits, which is 256 bytes.
  u8 *bytes = hex_to_bytes(std::string(600, '7').c_str(), &size);
  EXPECT_EQ(size, 256);
  free(bytes);
}

}  // namespace
