/*
 * Checks what the program tells engine modules: record texts, the data directory, the kernel
 * version, the callback slots and the module names. The answers depend on the global install-type
 * record, so tests that replace it in this process save it first and put it back at the end. The
 * data directory is looked up once per process, and its test therefore runs in a fresh one.
 */
#include "platform/eapi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/install_testutil.h"
#include "platform/sysinfo.h"
#include "platform/update_groups.h"

namespace {

using install_test::expect_eq;
using install_test::in_fresh_process;
using install_test::InstallRoot;

TEST(Eapi, WithoutRecordEverythingIsUnavailable) {
  install_type *saved = zorvs_itype;
  zorvs_itype = nullptr;
  // The known content shows that none of the three failing calls writes to the buffer.
  char buf[64] = "untouched";
  EXPECT_EQ(eapi_get_app_name(buf, sizeof buf), 7000u);
  EXPECT_EQ(eapi_get_product_type(buf, sizeof buf), 7000u);
  EXPECT_EQ(eapi_get_appdata_dir(buf, sizeof buf), 7000u);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(eapi_get_veltra_app_type(), 4u);
  zorvs_itype = saved;
}

TEST(Eapi, RecordTextsAreCutToTheBuffer) {
  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  char buf[64];
  EXPECT_EQ(eapi_get_app_name(buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "Zorv Trove Cache");
  EXPECT_EQ(eapi_get_product_type(buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "trov_linux");
  // Five bytes hold "Zorv" and the terminator. Cutting the name is no error: the call still
  // returns 0.
  char small[5];
  EXPECT_EQ(eapi_get_app_name(small, sizeof small), 0u);
  EXPECT_STREQ(small, "Zorv");
  EXPECT_EQ(eapi_get_veltra_app_type(), 1u);
  zorvs_itype = saved;
}

TEST(Eapi, AppDataDirUnderTheCacheDirectory) {
  InstallRoot install;
  in_fresh_process([&] {
    // Loads the directory table for the temporary root first; the getter passes no root of its
    // own, and the expected path shows that it gets this same table.
    if (!install_dirs_get(1, install.root().c_str())) return std::string("no table\n");
    zorvs_itype = itype_record_by_type(ITYPE_TROVA);
    char buf[1024];
    if (eapi_get_appdata_dir(buf, sizeof buf) != 0) return std::string("failed\n");
    return expect_eq("dir", buf, install.root() + "/var/opt/zorv/trov/cache/data/");
  });
}

TEST(Eapi, OsVersionIsReadOnce) {
  u32 want[3];
  char release[65];
  // Read directly from the system as the reference for the values the getter keeps.
  os_get_kernel_version(want, release, sizeof release);
  u32 a = 0, b = 0, c = 0;
  char text[100];
  EXPECT_EQ(eapi_get_os_version(&a, &b, &c, text, sizeof text), text);
  EXPECT_EQ(a, want[0]);
  EXPECT_EQ(b, want[1]);
  EXPECT_EQ(c, want[2]);
  EXPECT_STREQ(text, release);
  // Without a text buffer the numbers are still delivered and the result is null.
  EXPECT_EQ(eapi_get_os_version(&a, &b, &c, nullptr, 0), nullptr);
}

TEST(Eapi, CallbackSlots) {
  // Nothing resets the slots afterwards, so they stay filled for the rest of this process.
  eapi_install_callbacks();
  EXPECT_EQ(zorvs_get_appdata_dir, eapi_get_appdata_dir);
  EXPECT_EQ(zorvs_get_app_name, eapi_get_app_name);
  EXPECT_EQ(zorvs_get_upd_groups_to_initialize, eapi_get_upd_groups_to_initialize);
  EXPECT_EQ(zorvs_get_product_type, eapi_get_product_type);
  EXPECT_EQ(zorvs_get_os_version, eapi_get_os_version);
  EXPECT_EQ(zorvs_get_veltra_app_type, eapi_get_veltra_app_type);
}

TEST(Eapi, ModuleDisplayNames) {
  // Covers kinds with a name, the two that share one, and the numbered fallback, including kind 0,
  // where subtracting one goes below zero.
  const std::pair<u32, const char *> cases[] = {
      {1, "Update module"},
      {18, "Translation support module"},
      {24, "Rapid Response module"},
      {30, "Linux setting module"},
      {31, "Configuration module"},
      {38, "Configuration module"},
      {7, "module 6"},
      {0, "module -1"},
  };
  for (const auto &[kind, want] : cases) EXPECT_STREQ(module_display_name(kind), want) << kind;
  // Compares addresses, not characters: both kinds must return the very same string.
  EXPECT_EQ(module_display_name(31), module_display_name(38));
  // The fallback text belongs to the calling thread.
  const char *mine = module_display_name(7);
  // A std::string, because the other thread's buffer ends with that thread and the text has to be
  // copied before then. The join makes reading it here safe.
  std::string other;
  std::thread([&] { other = module_display_name(8); }).join();
  EXPECT_STREQ(mine, "module 6");
  EXPECT_EQ(other, "module 7");
}

}  // namespace
