// The peer's rights on one scan worker thread: its file-system user and
// group, its supplementary groups and an empty effective capability set,
// all of which are per thread, held only around one look-up.
#include "daemon/scan/peer_open.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The calling thread's capability sets (the raw calls act on it alone).
struct ThreadCaps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

  bool Read() { return syscall(SYS_capget, &header, data) == 0; }
  bool Write() { return syscall(SYS_capset, &header, data) == 0; }
};

bool set_thread_groups(const std::vector<gid_t> &groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// Becomes the peer on this thread for the scope's life; restores the
// scanner's own rights at its end (or ends the process when it cannot: a
// worker must not go on with another user's rights).
class PeerRights {
 public:
  explicit PeerRights(const PeerCredentials &peer) {
    if (!peer.known || !saved_caps_.Read()) return;
    const int count = getgroups(0, nullptr);
    if (count < 0) return;
    saved_groups_.resize(static_cast<size_t>(count));
    if (count > 0 && getgroups(count, saved_groups_.data()) != count) return;
    saved_fsuid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    saved_fsgid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    changed_ = true;
    if (!set_thread_groups(peer.groups)) return;
    setfsgid(peer.gid);
    setfsuid(peer.uid);
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != peer.gid ||
        static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != peer.uid)
      return;
    ThreadCaps none = saved_caps_;
    for (__user_cap_data_struct &set : none.data) set.effective = 0;
    held_ = none.Write();
  }

  ~PeerRights() {
    if (!changed_) return;
    ThreadCaps caps = saved_caps_;
    if (!caps.Write()) abort();
    setfsuid(saved_fsuid_);
    setfsgid(saved_fsgid_);
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != saved_fsuid_ ||
        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != saved_fsgid_ ||
        !set_thread_groups(saved_groups_))
      abort();
  }

  PeerRights(const PeerRights &) = delete;
  PeerRights &operator=(const PeerRights &) = delete;

  bool Held() const { return held_; }

 private:
  ThreadCaps saved_caps_;
  std::vector<gid_t> saved_groups_;
  uid_t saved_fsuid_ = 0;
  gid_t saved_fsgid_ = 0;
  bool changed_ = false;
  bool held_ = false;
};

// A path-only descriptor of what path leads to, and its status, looked up
// while rights are held; it opens nothing for reading, so a FIFO or a
// device is only looked at.
int probe(const PeerRights &rights, const char *path, struct stat *status) {
  if (!rights.Held()) {
    errno = EACCES;
    return -1;
  }
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, status) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int peer_open(const char *path, const PeerCredentials &peer, struct stat *status) {
  PeerRights rights(peer);
  const int looked = probe(rights, path, status);
  if (looked < 0) return -1;
  if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode)) {
    close(looked);
    errno = EINVAL;
    return -1;
  }
  // Opened again through its own descriptor: the same file, whatever its
  // name leads to by now, with the peer's rights checked on it.
  char link[48];
  snprintf(link, sizeof link, "/proc/self/fd/%d", looked);
  const int fd = open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  const int error = errno;
  close(looked);
  errno = error;
  return fd;
}

int peer_stat(const char *path, const PeerCredentials &peer, struct stat *status) {
  PeerRights rights(peer);
  const int looked = probe(rights, path, status);
  if (looked < 0) return -1;
  close(looked);
  return 0;
}
