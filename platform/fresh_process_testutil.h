// Runs test checks in a freshly started copy of the test binary, so that
// process state (locale, text domain, install table, selected record,
// environment) neither leaks in nor out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fresh_process {

// checks returns "" on success, else what went wrong; standard error must
// match stderr_pattern (events are written there).
template <typename Checks>
void in_fresh_process(Checks checks, const char *stderr_pattern = "^$") {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = checks();
        fputs(failure.c_str(), stderr);
        _exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), stderr_pattern);
}

}  // namespace fresh_process
