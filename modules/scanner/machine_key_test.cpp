// The machine operation keeps the last key the host passed.
#include "modules/scanner/machine_key.h"

#include <gtest/gtest.h>

namespace {

TEST(ScannerMachineKey, TheLastKeyIsReadBack) {
  uint64_t key = 1;
  EXPECT_EQ(scanner_machine_key(nullptr), 7010u);
  for (uint64_t passed : {0xcbf29ce484222325ull, 0ull, 42ull}) {
    EXPECT_EQ(scanner_machine_command(passed), 0u);
    EXPECT_EQ(scanner_machine_key(&key), 0u);
    EXPECT_EQ(key, passed);
  }
}

}  // namespace
