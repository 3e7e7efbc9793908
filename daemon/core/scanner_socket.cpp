// Binding the scanner's socket, with fallback names when the configured one
// cannot be bound.
#include "daemon/core/scanner_socket.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "daemon/core/discovery_block.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

constexpr int kBacklog = 128;

const char *printable(const char *name) { return name[0] == '\0' ? name + 1 : name; }

void warn(u32 event_id, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, event_id, &reason);
}

void warn_addr(u32 event_id, const char *name, int err) {
  EventLogArg addr("Addr", printable(name));
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, event_id, &addr, &reason);
}

bool set_flags(int fd) {
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) return false;
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Binds fd to addr so that a file-system name is never reached with other
// bits than mode: Linux gives the new socket file the mode of the socket
// itself under the umask, so nothing needs changing by path after the
// bind, where a link swapped in would be followed. A file-system name is
// bound as its last part from folder (a descriptor), in a thread with a
// file-system context of its own whose working folder that is and whose
// umask is 0, so no link is followed and no other thread creates a file
// under that umask.
int bind_with_mode(int fd, const sockaddr_un &addr, int folder, mode_t mode) {
  if (fchmod(fd, mode) != 0) return -1;
  int rc = -1;
  int error = 0;
  std::thread binder([&] {
    if (folder >= 0 && (unshare(CLONE_FS) != 0 || fchdir(folder) != 0)) {
      error = errno;
      return;
    }
    if (folder >= 0) umask(0);
    rc = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    error = errno;
  });
  binder.join();
  errno = error;
  return rc;
}

// The folder of a file-system socket name, opened without following a
// link at its last part, taken only when root or this process owns it;
// *leaf is the name's last part. -1 with errno otherwise.
int socket_folder(const char *name, const char **leaf) {
  const char *slash = strrchr(name, '/');
  *leaf = slash ? slash + 1 : name;
  if (**leaf == '\0') {
    errno = EISDIR;
    return -1;
  }
  const std::string path = !slash ? std::string(".") : slash == name ? std::string("/")
                                                                      : std::string(name, slash);
  const int folder = dirfd_open_path(path.c_str());
  if (folder < 0) return -1;
  struct stat st;
  int error = 0;
  if (fstat(folder, &st) != 0)
    error = errno;
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    error = EPERM;
  if (error == 0) return folder;
  close(folder);
  errno = error;
  return -1;
}

// Removes a socket this process's user left at leaf; any other entry, a
// link or another user's socket, stays and the bind fails on it.
void remove_stale_socket(int folder, const char *leaf) {
  struct stat st;
  if (fstatat(folder, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_uid == geteuid())
    dirfd_remove(folder, leaf, 0);
}

}  // namespace

int sock_listen_unix(const char *name, mode_t mode) {
  if (strlen(name + 1) > kSocketNameTailMax) {
    warn_addr(0x15100068, name, ENAMETOOLONG);
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    warn(0x151000E0, errno);
    return -1;
  }
  if (!set_flags(fd)) {
    warn(0x151000D2, errno);
    close(fd);
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int folder = -1;
  if (name[0] != '\0') {
    const char *leaf = nullptr;
    folder = socket_folder(name, &leaf);
    if (folder < 0) {
      warn_addr(0x15100015, name, errno);
      close(fd);
      return -1;
    }
    remove_stale_socket(folder, leaf);
    StrCopy(addr.sun_path, sizeof addr.sun_path, leaf);
  } else {
    StrCopy(addr.sun_path + 1, kSocketNameTailMax + 1, name + 1);
  }
  const int bound = bind_with_mode(fd, addr, folder, mode);
  const int bind_error = errno;
  if (folder >= 0) close(folder);
  if (bound != 0) {
    warn_addr(0x15100015, name, bind_error);
    close(fd);
    return -1;
  }
  if (listen(fd, kBacklog) != 0) {
    warn_addr(0x1510008B, name, errno);
    close(fd);
    return -1;
  }
  if (log_zorvs_s.class_mask & EVENT_CLASS_DEBUG)
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "Server is listening on %s",
                     printable(name));
  return fd;
}

int sock_peer_cred(int fd, uid_t *uid, gid_t *gid, pid_t *pid) {
  ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return -1;
  if (uid) *uid = peer.uid;
  if (gid) *gid = peer.gid;
  if (pid) *pid = peer.pid;
  return 0;
}

int scanner_socket_open() {
  srandom(static_cast<unsigned>(time(nullptr)));
  char configured[DAEMON_BLOCK_NAME_SIZE + 1] = {};
  memcpy(configured, shm_block_address(), DAEMON_BLOCK_NAME_SIZE);
  int fd = sock_listen_unix(configured, 0666);
  if (fd >= 0) return fd;
  // Each fallback derives from the configured name: suffixes never pile up.
  for (int attempt = 0; attempt < kSocketFallbackNames; ++attempt) {
    char fallback[1024] = {};
    fallback[0] = configured[0];
    StrPrintf(fallback + 1, sizeof fallback - 1, "%s.%li", configured + 1, random());
    fd = sock_listen_unix(fallback, 0666);
    if (fd >= 0) {
      shm_block_set_socket_name(fallback);
      return fd;
    }
  }
  exit(71);
}
