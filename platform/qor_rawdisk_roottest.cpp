// Raw-disk access on loop devices over files in a temporary directory;
// skipped (with the reason) where no loop device can be set up. The device
// enumeration runs in a private mount namespace whose /dev holds only test
// nodes, so no real disk is ever opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/qor_file_testutil.h"
#include "platform/qor_rawdisk.h"

namespace {

using file_test::TempDir;

// Runs a program with an argument vector: its exit status, stdout in *out.
int run(const std::vector<std::string> &args, std::string *out) {
  int pipe_fds[2];
  // Close-on-exec drops both pipe ends in the started program; the copy dup2 makes as descriptor 1
  // does not inherit the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    std::vector<char *> argv;
    // The pointers borrow from args, which stays alive until execv replaces the process.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit keeps the forked child from running the parent's exit
    // handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  // The parent must drop its write end first, or the read loop would never see end of file.
  close(pipe_fds[1]);
  char buf[256];
  ssize_t n;
  // Draining the pipe before waitpid keeps a program with much output from blocking on a full pipe
  // while the parent waits for it.
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // A failed fork also ends here: no writer is left, so the loop above stops at once. Death by a
  // signal gives -1 as well.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// execv does not search PATH, so run needs the tool's full path.
std::string losetup_path() {
  for (const char *p : {"/usr/sbin/losetup", "/sbin/losetup"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// A loop device over a sparse image file, detached at the end.
class LoopDevice {
 public:
  // Each early return leaves path_ empty and puts the reason into why_not_, which the tests print
  // when they skip.
  LoopDevice(const std::string &image, off_t bytes, int sector_size) {
    if (geteuid() != 0) {
      why_not_ = "needs root";
      return;
    }
    std::string tool = losetup_path();
    if (tool.empty()) {
      why_not_ = "losetup is not installed";
      return;
    }
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // ftruncate sets the size without writing data, so the image stays sparse. A failure here
    // aborts the test program instead of skipping the test.
    if (fd < 0 || ftruncate(fd, bytes) != 0) abort();
    close(fd);
    std::string out;
    std::vector<std::string> args = {tool, "--find", "--show"};
    // The option is passed only for sizes other than 512, the loop driver's default, so the plain
    // tests do not depend on losetup knowing it.
    if (sector_size != 512) args.insert(args.end(), {"--sector-size", std::to_string(sector_size)});
    args.push_back(image);
    if (run(args, &out) != 0 || out.empty()) {
      why_not_ = "no loop device could be set up";
      return;
    }
    // losetup --show prints the device path followed by a newline, which is cut off.
    path_ = out.substr(0, out.find('\n'));
  }
  ~LoopDevice() { detach(); }

  // Clearing path_ makes a second call harmless: a test may detach early and the destructor then
  // does nothing.
  void detach() {
    if (!path_.empty()) run({losetup_path(), "--detach", path_}, nullptr);
    path_.clear();
  }
  const std::string &path() const { return path_; }
  const std::string &why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
};

std::string read_at(const std::string &path, off_t offset, size_t len) {
  std::string data = file_test::read_file(path);
  // The length check comes first because substr throws when the offset lies past the end.
  return data.size() >= static_cast<size_t>(offset) + len ? data.substr(offset, len) : "";
}

TEST(QorDiskRoot, SectorsGeometryAndTransfersOnALoopDevice) {
  TempDir dir;
  std::string image = dir / "disk.img";
  // Declared after dir, so the loop device is detached before the directory object is destroyed.
  LoopDevice loop(image, 64 << 20, 512);
  if (loop.path().empty()) GTEST_SKIP() << loop.why_not();

  qor_disk *disk = qor_disk_open(loop.path().c_str(), nullptr, 3);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_size, 512u);
  // 64 MiB / 512 = 131072 units; divided by 16065 that gives 8 whole cylinders.
  EXPECT_EQ(disk->total_512, 131072u);
  // Loop devices report no geometry: the defaults apply.
  EXPECT_EQ(disk->heads, 255u);
  EXPECT_EQ(disk->sectors_per_track, 63u);
  EXPECT_EQ(disk->cylinders, 131072u / 16065);
  u64 total = 0;
  u32 sector_size = 0;
  EXPECT_EQ(qor_disk_get_size(disk, &total, &sector_size), 0);
  EXPECT_EQ(total, 131072u);
  EXPECT_EQ(sector_size, 512u);

  std::string pattern(1024, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(qor_disk_seek(disk, 10, 0), 10);
  EXPECT_EQ(qor_disk_write(disk, pattern.data(), 2), 2);
  // A move by 0 from the current position reports it: sector 10 plus the two just written is 12.
  EXPECT_EQ(qor_disk_seek(disk, 0, 1), 12);
  EXPECT_EQ(qor_disk_seek(disk, 0, 2), 131072);
  EXPECT_EQ(qor_disk_seek(disk, 0, 3), -1);
  std::string back(1024, '\0');
  EXPECT_EQ(qor_disk_seek(disk, 10, 0), 10);
  EXPECT_EQ(qor_disk_read(disk, &back[0], 2), 2);
  EXPECT_EQ(back, pattern);
  // Seeking to the very end is allowed, and a read there gives 0 sectors, not an error.
  EXPECT_EQ(qor_disk_seek(disk, 131072, 0), 131072);
  EXPECT_EQ(qor_disk_read(disk, &back[0], 1), 0);

  u32 head = 0;
  u64 cylinder = 0;
  u8 sector = 0;
  ASSERT_EQ(qor_disk_lba_to_chs(disk, 1, 16065, &head, &cylinder, &sector), 0);
  EXPECT_EQ(cylinder, 1u);
  EXPECT_EQ(head, 0u);
  EXPECT_EQ(sector, 1);
  EXPECT_EQ(qor_disk_close(disk), 0);

  // The image is read only after close has synced the device and the loop is detached.
  loop.detach();
  EXPECT_EQ(read_at(image, 10 * 512, 1024), pattern) << "the sectors did not reach the image";
}

TEST(QorDiskRoot, LargeLogicalSectors) {
  TempDir dir;
  std::string image = dir / "disk4k.img";
  LoopDevice loop(image, 64 << 20, 4096);
  if (loop.path().empty()) GTEST_SKIP() << loop.why_not() << " with 4096-byte sectors";
  qor_disk *disk = qor_disk_open(loop.path().c_str(), nullptr, 3);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->sector_size, 4096u);
  // total_512 stays in 512-byte units whatever the sector size. A cylinder is now 128520 units, so
  // one fits, and the end position is 131072 / 8 = 16384 sectors.
  EXPECT_EQ(disk->total_512, 131072u);
  EXPECT_EQ(disk->cylinders, 1u);
  EXPECT_EQ(qor_disk_seek(disk, 0, 2), 16384);
  std::string block(4096, 'Q');
  EXPECT_EQ(qor_disk_seek(disk, 3, 0), 3);
  EXPECT_EQ(qor_disk_write(disk, block.data(), 1), 1);
  EXPECT_EQ(qor_disk_close(disk), 0);
  loop.detach();
  EXPECT_EQ(read_at(image, 3 * 4096, 4096), block);
}

TEST(QorDiskRoot, ADeviceSmallerThanACylinderDoesNotOpen) {
  TempDir dir;
  LoopDevice loop(dir / "small.img", 4 << 20, 512);
  if (loop.path().empty()) GTEST_SKIP() << loop.why_not();
  // 4 MiB is 8192 units, short of the 16065 in one default cylinder.
  EXPECT_EQ(qor_disk_open(loop.path().c_str(), nullptr, 1), nullptr);
}

// Exit status that the parent turns into a skip; it stays clear of the failure codes 10 to 16.
constexpr int kNoNamespace = 90;

// Child body: lists the devices of a /dev that holds the loop device under
// another name, a link to it and nodes that are not usable disks.
int enumerate_private_dev(dev_t loop_dev) {
  // The order matters: the process first gets its own mount namespace, then stops mount
  // propagation, and only then covers /dev. Without the second step the tmpfs could spread to the
  // host's /dev.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return kNoNamespace;
  // testnull must fall to the block-device check, while deadblock passes that check and must fail
  // the trial open.
  if (mknod("/dev/testdisk", S_IFBLK | 0600, loop_dev) != 0 ||
      mknod("/dev/testnull", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod("/dev/deadblock", S_IFBLK | 0600, makedev(7, 250)) != 0 ||
      symlink("testdisk", "/dev/link") != 0 || mkdir("/dev/dir", 0755) != 0)
    return 10;
  file_test::write_file("/dev/plain", "x");

  qor_disk_enum *devices = qor_disk_enum_open();
  if (!devices) return 11;
  std::set<std::string> seen;
  char tiny[4];
  char name[256];
  for (;;) {
    // Four bytes cannot hold a path under /dev, so each device first answers 2. The repeated call
    // shows that it stays pending, and the large buffer then takes it.
    int rc = qor_disk_enum_next(devices, tiny, sizeof tiny);
    if (rc == 1) break;
    if (rc != 2) return 12;
    if (qor_disk_enum_next(devices, tiny, sizeof tiny) != 2) return 13;
    if (qor_disk_enum_next(devices, name, sizeof name) != 0) return 14;
    seen.insert(name);
  }
  if (qor_disk_enum_next(devices, name, sizeof name) != 1) return 15;
  qor_disk_enum_free(devices);
  // A set is compared because directory order is not fixed.
  return seen == std::set<std::string>{"/dev/testdisk", "/dev/link"} ? 0 : 16;
}

TEST(QorDiskRoot, EnumerationListsOnlyUsableBlockDevices) {
  TempDir dir;
  LoopDevice loop(dir / "enum.img", 64 << 20, 512);
  if (loop.path().empty()) GTEST_SKIP() << loop.why_not();
  struct stat st {};
  // The device number is taken before the child hides the real /dev.
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  pid_t pid = fork();
  // The fork confines the namespace change to the child, whose exit status carries the verdict.
  if (pid == 0) _exit(enumerate_private_dev(st.st_rdev));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
