// Watching an instance's module files in a directory of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "engine/host/engine_instance.h"
#include "platform/lasterr.h"
#include "transport/crypto/test_util.h"

namespace {

// Drives the recording and comparing of module file times with real files in a temporary
// directory. Each test gets a fresh instance whose first directory is that temporary one, and the
// files are given chosen modification times, so a change shows without waiting for the clock to
// move on.
class ModuleFiles : public testing::Test {
 protected:
  void SetUp() override {
    setenv("MODMAPDIR", ENGINE_TEST_MODMAPDIR, 1);
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", dir_.path().c_str());
    EngineSettings *settings = engine_settings_create("files", 0);
    // The 64-bit names are looked at only while this is set; without it, touching zm047_64.dat
    // would go unseen.
    settings->kernel_64bit = 1;
    instance_ = engine_instance_create(params, settings, 0);
    engine_settings_free(settings);
    engine_init_params_free(params);
    ASSERT_NE(instance_, nullptr);
  }
  void TearDown() override { engine_instance_destroy(instance_); }

  void Touch(const std::string &name, time_t seconds) {
    crypto_test::write_file(dir_.file(name), {'m'});
    // The first entry is the access time, the second the modification time; only the second is
    // compared.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.file(name).c_str(), times, 0), 0);
  }

  crypto_test::TempDir dir_;
  _t_zorvs_scanner_ *instance_ = nullptr;
};

TEST_F(ModuleFiles, ACreatedOrTouchedFileCountsUntilTheTimesAreRecorded) {
  // Recording answers 0 even when files do not exist: each is stored as time 0, which the next
  // comparison finds again.
  ASSERT_EQ(engine_module_files_record(instance_), 0);
  EXPECT_EQ(engine_module_files_changed(instance_), 0);
  for (const char *name : {"zm005_32.dat", "zm047_64.dat"}) {
    SCOPED_TRACE(name);
    Touch(name, 1000000);
    EXPECT_EQ(engine_module_files_changed(instance_), 1);
    // Asking a second time still answers 1, because comparing stores nothing; only recording moves
    // the baseline.
    EXPECT_EQ(engine_module_files_changed(instance_), 1);
    engine_module_files_record(instance_);
    EXPECT_EQ(engine_module_files_changed(instance_), 0);
    Touch(name, 2000000);
    EXPECT_EQ(engine_module_files_changed(instance_), 1);
    engine_module_files_record(instance_);
  }
  // Files outside the watched names change nothing.
  Touch("zm048_32.dat", 1);
  Touch("zm005_16.dat", 1);
  EXPECT_EQ(engine_module_files_changed(instance_), 0);
  // A removed file counts as time 0.
  ASSERT_EQ(unlink(dir_.file("zm005_32.dat").c_str()), 0);
  EXPECT_EQ(engine_module_files_changed(instance_), 1);

  EXPECT_EQ(engine_module_files_changed(nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE));
}

}  // namespace
