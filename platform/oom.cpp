// Fatal out-of-memory handling: a short line on standard error, then abort.
#include "platform/oom.h"

#include <unistd.h>

#include <cstdlib>

void qor_out_of_memory() {
  // write() rather than stdio: stdio may itself need memory.
  static const char line[] = "out of memory (0x14100002)\n";
  ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  abort();
}
