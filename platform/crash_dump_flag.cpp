// The crash-dump flag file: its first byte arms crash dumps at start-up.
#include <fcntl.h>
#include <unistd.h>

#include "platform/crash_dump.h"
#include "platform/strformat.h"

void crash_dump_flag_set(const install_dirs *dirs, int enable) {
  if (!dirs || !dirs->slot[INSTALL_DIR_EETC]) return;
  char path[1024];
  // A path that fills the buffer may have been cut.
  if (StrPrintf(path, sizeof path, "%s/info/bp", dirs->slot[INSTALL_DIR_EETC]) >=
      static_cast<int>(sizeof path) - 1)
    return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char flag;
  const bool have = pread(fd, &flag, 1, 0) == 1;
  const char *digit = nullptr;
  if (enable == 1 && (!have || flag == '0'))
    digit = "1";
  else if (enable == 0 && have && flag == '1')
    digit = "0";
  if (digit) {
    ssize_t ignored = pwrite(fd, digit, 1, 0);
    (void)ignored;
  }
  close(fd);
}
