// Whether a path lies on an external device, asked of the reported table
// for paths on two tmpfs mounts this test makes (inside the sandbox's own
// mount namespace): one the table marks class 2, one class 0, and a path
// that does not exist.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "daemon/protect/device/mount_testutil.h"
#include "daemon/protect/device/mount_tracking.h"
#include "daemon/protect/mount_info.h"
#include "platform/qor_file_testutil.h"

namespace {

using core_requests_testing::HandlerClient;
using core_requests_testing::header_of;
using mount_test::Mount;

dev_t mount_tmpfs(const std::string &at) {
  EXPECT_EQ(mkdir(at.c_str(), 0755), 0);
  EXPECT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << at;
  struct stat st;
  EXPECT_EQ(stat(at.c_str(), &st), 0);
  return st.st_dev;
}

TEST(MountExternal, TheTableDecidesByTheDeviceHoldingThePath) {
  file_test::TempDir dir;
  const std::string usb = dir.path() + "/usb", disk = dir.path() + "/disk";
  const dev_t usb_dev = mount_tmpfs(usb), disk_dev = mount_tmpfs(disk);
  file_test::write_file(usb + "/file", "x");

  HandlerClient client;
  const std::vector<u8> report = mount_test::report(
      {Mount{{"tmpfs", usb.c_str(), "tmpfs", "usb", "", ""}, 1, 0, 2, 0, usb_dev},
       Mount{{"tmpfs", disk.c_str(), "tmpfs", "disk", "", ""}, 0, 0, 0, 0, disk_dev}},
      2);
  mount_set_request(client.con(), header_of(report), 1);
  EXPECT_EQ(core_requests_testing::word(client.Receive(), 1), 45u);

  MountInfo *table = mount_info_get(nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(mount_info_is_external(table, (usb + "/file").c_str()));
  EXPECT_TRUE(mount_info_is_external(table, usb.c_str()));
  EXPECT_FALSE(mount_info_is_external(table, disk.c_str()));
  EXPECT_FALSE(mount_info_is_external(table, (usb + "/missing").c_str()));
  EXPECT_FALSE(mount_info_is_external(table, dir.path().c_str())) << "a device not in the table";
  EXPECT_FALSE(mount_info_is_external(nullptr, usb.c_str()));

  // Superseded, the table stays usable until its reader lets go.
  const std::vector<u8> empty = mount_test::report({}, 0);
  mount_set_request(client.con(), header_of(empty), 2);
  client.Receive();
  EXPECT_TRUE(mount_info_is_external(table, usb.c_str()));
  EXPECT_EQ(mount_info_put(table), 1);

  EXPECT_EQ(umount(usb.c_str()), 0);
  EXPECT_EQ(umount(disk.c_str()), 0);
}

}  // namespace
