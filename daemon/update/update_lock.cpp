// Update lock: an exclusive advisory lock on a file of the installation's
// run folder, reached from the folder's descriptor. The file is used only
// as the caller's own regular file with one name; release unlinks it
// before unlocking, and acquire checks that the file it locked is still
// the one at the name, so that two holders can never lock two different
// files.
#include "daemon/update/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/run_folder.h"

struct update_lock {
  int fd;
  int dirfd;
  std::string path;
  std::string name;
  dev_t dev;
  ino_t ino;
};

namespace {

constexpr u32 kRemoveFailedEvent = 0x15100056;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct CodeMessage {
  u32 code;
  u8 message;
};

const CodeMessage kMessages[] = {
    {0x1001, 0x1F}, {0x1002, 0x20}, {0x1004, 0x21}, {0x1011, 0x22}, {0x1012, 0x23},
    {0x1013, 0x24}, {0x1014, 0x25}, {0x1015, 0x26}, {0x1016, 0x27}, {0x1017, 0x28},
    {0x1018, 0x29}, {0x1019, 0x2A}, {0x1101, 0x2B}, {0x1102, 0x2C}, {0x1103, 0x2D},
    {0x1104, 0x2E}, {0x1105, 0x4F}, {0x1201, 0x2F}, {0x1202, 0x30}, {0x1203, 0x31},
    {0x1204, 0x32}, {0x1205, 0x4D}, {0x1206, 0x51}, {0x1207, 0x5F}, {0x1208, 0x60},
    {0x2001, 0x61}, {0x2002, 0x34}, {0x2003, 0x35}, {0x2004, 0x33}, {0x2005, 0x65},
    {0x2010, 0x36}, {0x2011, 0x37}, {0x2012, 0x38}, {0x2101, 0x39}, {0x2102, 0x3A},
    {0x2103, 0x3B}, {0x2104, 0x3C}, {0x2105, 0x3D}, {0x2106, 0x3E}, {0x2107, 0x3F},
    {0x2108, 0x40}, {0x2201, 0x50}, {0x3001, 0x41}, {0x3002, 0x42}, {0x3101, 0x43},
    {0x3102, 0x44}, {0x3103, 0x45}, {0x3201, 0x46}, {0x3202, 0x47}, {0x3405, 0x54},
    {0x4001, 0x48}, {0x5001, 0x49}, {0x5002, 0x4E}, {0x5003, 0x55}, {0x5009, 0x5E},
    {0x6001, 0x01}, {0x6002, 0x02}, {0x6003, 0x03}, {0x6004, 0x04}, {0x6005, 0x05},
    {0x6006, 0x06}, {0x6007, 0x07}, {0x6008, 0x08}, {0x6009, 0x09}, {0x600A, 0x0A},
    {0x600B, 0x0B}, {0x600C, 0x0C}, {0x600D, 0x16}, {0x600F, 0x26}, {0x6010, 0x43},
    {0x6011, 0x0E}, {0x6012, 0x0F}, {0x6014, 0x12}, {0x6018, 0x13}, {0x6019, 0x14},
    {0x601A, 0x1D}, {0x601B, 0x0D}, {0x601C, 0x17}, {0x601D, 0x18}, {0x601E, 0x19},
    {0x601F, 0x1A}, {0x6020, 0x1B}, {0x6021, 0x1C}, {0x6022, 0x5C}, {0x6023, 0x5D},
    {0x7000, 0x53}, {0x7001, 0x52}, {0x7002, 0x5B},
};
constexpr u32 kMessageBase = 0x0E000000;
constexpr u8 kOtherMessage = 0x4C;

}  // namespace

update_lock *update_lock_acquire(const char *path) {
  const char *slash = strrchr(path, '/');
  const std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path))
                                   : run_folder_path();
  const int dirfd = slash ? dirfd_open_path(folder.c_str()) : run_folder_open();
  if (dirfd < 0) return nullptr;
  const char *name = slash ? slash + 1 : path;
  // A holder that released between our open and our lock has unlinked the
  // file we locked; the second round opens the file now at the name.
  for (int round = 0; round < 2; ++round) {
    const int fd = dirfd_open_file(dirfd, name, O_WRONLY | O_CREAT, 0600, geteuid());
    if (fd < 0) break;
    struct stat opened, at_name;
    if (fstat(fd, &opened) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      break;
    }
    if (fstatat(dirfd, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, at_name))
      return new update_lock{fd, dirfd, folder + "/" + name, name, opened.st_dev, opened.st_ino};
    close(fd);
  }
  close(dirfd);
  return nullptr;
}

void update_lock_release(update_lock *lock) {
  if (!lock) return;
  struct stat at_name;
  const bool ours = fstatat(lock->dirfd, lock->name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                    at_name.st_dev == lock->dev && at_name.st_ino == lock->ino;
  if (!ours || dirfd_remove(lock->dirfd, lock->name.c_str(), 0) != 0) {
    EventLogArg file("File", lock->path.c_str());
    EventLogArgErrno reason("Reason", ours ? errno : ENOENT);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRemoveFailedEvent, &file, &reason);
  }
  close(lock->fd);
  close(lock->dirfd);
  delete lock;
}

u32 upd_error_to_message(u32 code) {
  for (const CodeMessage &row : kMessages)
    if (row.code == code) return kMessageBase | row.message;
  return kMessageBase | kOtherMessage;
}
