// The program-components file: one byte per disabled-component flag.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/install_paths.h"
#include "platform/proc_utils.h"
#include "platform/state_file.h"
#include "platform/strformat.h"

namespace {

const char *default_path(const char *path, char *buf, size_t size) {
  if (path) return path;
  StrPrintf(buf, size, "%s/info/program_components.dat", id_linux[INSTALL_DIR_EETC]);
  return buf;
}

// 0 once the read moved something or found the end; -1 when it failed
// otherwise than by being interrupted or told to try again.
int read_retrying(int fd, u8 *flags) {
  for (;;) {
    if (read(fd, flags, 8) >= 0) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

}  // namespace

int program_components_read(u8 flags[8], const char *path) {
  memset(flags, 0, 8);
  char buf[1024];
  const int fd = open(default_path(path, buf, sizeof buf), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = read_retrying(fd, flags);
  close(fd);
  return rc;
}

// Replaced whole: a torn write would switch every component back on.
int program_components_write(const u8 flags[8], const char *path) {
  char buf[1024];
  return StateFileReplace(default_path(path, buf, sizeof buf), flags, 8);
}
