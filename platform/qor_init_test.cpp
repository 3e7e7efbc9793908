/*
 * Checks how often module init and fini callbacks run as registrations, qor_init and qor_fini are
 * paired up, and which misuses abort. The stub callbacks count their calls in file-level variables
 * and return a preset result. Registrations outlive a test, so an init/fini pair empties the
 * registry where a clean start matters.
 */
#include "platform/qor_init.h"

#include <gtest/gtest.h>

namespace {

int inits = 0;
int finis = 0;
int next_init_result = 0;

int counting_init() {
  ++inits;
  return next_init_result;
}
void counting_fini() { ++finis; }

qor_layer_module counting_module{{0}, counting_init, counting_fini};

TEST(QorInit, LastOfThreeFinisUndoesModulesAndAFourthAborts) {
  // This style re-executes the binary for the death check, so the child repeats every step before
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qor_init();
  qor_fini();  // start from an empty registry
  // Reset after the pair above, whose qor_fini may itself run counting_fini.
  inits = finis = 0;
  next_init_result = 0;
  ASSERT_EQ(qor_module_register(&counting_module), 0);
  ASSERT_EQ(qor_module_register(&counting_module), 0);
  EXPECT_EQ(inits, 1);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(qor_init(), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(qor_fini(), 0);
    EXPECT_EQ(finis, 0);
  }
  EXPECT_EQ(qor_fini(), 0);
  EXPECT_EQ(finis, 1);
  EXPECT_EQ(counting_module.initialised.load(), 0);

  // The abort happens in a child process, leaving this registry usable below.
  EXPECT_DEATH(qor_fini(), "");

  // A module whose fini ran initialises again on its next use.
  ASSERT_EQ(qor_module_register(&counting_module), 0);
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(counting_module.initialised.load(), 1);
}

int flaky_result = 0;
int flaky_inits = 0;
int flaky_finis = 0;

int flaky_init() {
  ++flaky_inits;
  return flaky_result;
}
void flaky_fini() { ++flaky_finis; }

TEST(QorInit, FailedInitLeavesModuleUnregistered) {
  qor_layer_module flaky{{0}, flaky_init, flaky_fini};
  flaky_inits = flaky_finis = 0;
  flaky_result = 7;
  EXPECT_EQ(qor_module_register(&flaky), 1);
  EXPECT_EQ(flaky.initialised.load(), 0);
  qor_init();
  qor_fini();
  // Were the module registered, the pair above would have raised this to 1.
  EXPECT_EQ(flaky_finis, 0);

  flaky_result = 0;
  EXPECT_EQ(qor_module_register(&flaky), 0);
  EXPECT_EQ(flaky_inits, 2);
  qor_init();
  qor_fini();  // drops the module before it goes out of scope
  EXPECT_EQ(flaky_finis, 1);
}

TEST(QorInit, EleventhModuleAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qor_init();
        qor_fini();  // start from an empty registry
        static qor_layer_module many[11];
        for (auto &m : many) {
          m.init = [] { return 0; };
          qor_module_register(&m);
        }
      },
      "");
}

}  // namespace
