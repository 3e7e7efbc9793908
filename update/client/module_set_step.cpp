// The step count of a module-set replacement. Builds with the test
// products end the process at the step a file names, so that tests can
// cut an install at each of its steps; every other build counts nothing.
#include "update/client/module_set_journal.h"

#ifdef TROV_TEST_PRODUCTS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// Names a file holding the step to end at; the file goes when it fires,
// so the process started next installs undisturbed.
constexpr char kKillStepVariable[] = "TROV_TEST_INSTALL_KILL_STEP_FILE";

int step_to_end_at(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16] = "";
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? atoi(text) : 0;
}

}  // namespace

void module_set_step_reached() {
  static std::atomic<int> steps{0};
  const char *path = getenv(kKillStepVariable);
  if (!path) return;
  const int step = ++steps;
  if (step != step_to_end_at(path)) return;
  unlink(path);
  raise(SIGKILL);
}

#else

void module_set_step_reached() {}

#endif
