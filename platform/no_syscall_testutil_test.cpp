// The no-system-call child: code that stays in its own memory gets through
// with its result, and a single system call ends the whole child, so a
// fail-closed test cannot pass over code that opens a file or asks the
// kernel anything.
#include "platform/no_syscall_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

struct Outcome {
  long value;
};

TEST(NoSyscall, PassesPlainCodeAndEndsTheChildOnAnySystemCall) {
  const struct {
    const char *name;
    void (*fill)(Outcome *);
    bool passes;
  } cases[] = {
      {"plain code", [](Outcome *o) { o->value = 42; }, true},
      {"a file opened", [](Outcome *o) { o->value = open("/proc/self/exe", O_RDONLY); }, false},
      {"a question to the kernel", [](Outcome *o) { o->value = getppid(); }, false},
  };
  for (const auto &c : cases) {
    Outcome out{-1};
    EXPECT_EQ(no_syscall::run(&out, c.fill), c.passes) << c.name;
    if (c.passes) {
      EXPECT_EQ(out.value, 42) << c.name;
    }
  }
}

}  // namespace
