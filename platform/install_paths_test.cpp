/*
 * Checks the fixed path table first, then the table that install_dirs_get builds under a root
 * prefix, and last what happens when the daemon program is absent. InstallRoot makes the temporary
 * tree whose path serves as that prefix. A built table stays for the life of the process, so each
 * test that builds one runs its checks in a fresh process and hands back a string of failures,
 * empty when all is well.
 */
#include "platform/install_paths.h"

#include <gtest/gtest.h>

#include "platform/install_testutil.h"

namespace {

using install_test::expect_eq;
using install_test::in_fresh_process;
using install_test::InstallRoot;

TEST(InstallPaths, FixedTableAndSlotNames) {
  EXPECT_EQ(install_paths_get(), id_linux);
  EXPECT_STREQ(id_linux[INSTALL_DIR_EBASE], "/var/opt/zorv/trov/lib");
  EXPECT_STREQ(id_linux[INSTALL_DIR_ELIB], id_linux[INSTALL_DIR_LIB]);
  EXPECT_STREQ(install_dir_slot_name(INSTALL_DIR_ERSRC), "ersrc");
  EXPECT_EQ(install_dir_slot_name(12), nullptr);
  EXPECT_EQ(install_dir_slot_name(-1), nullptr);
}

TEST(InstallPaths, TableUnderRootIsBuiltOnce) {
  InstallRoot install;
  in_fresh_process([&] {
    install_dirs *dirs = install_dirs_get(0, install.root().c_str());
    if (!dirs) return std::string("no table\n");
    std::string failure =
        expect_eq("bin", dirs->slot[INSTALL_DIR_BIN], install.root() + "/opt/zorv/trov/bin");
    failure +=
        expect_eq("eetc", dirs->slot[INSTALL_DIR_EETC], install.root() + "/etc/opt/zorv/trov");
    // Slots from 12 on have no path of their own, so the bare prefix is what remains.
    for (int i = 12; i < INSTALL_DIR_SLOTS; ++i)
      failure += expect_eq("unused slot", dirs->slot[i], install.root());
    // Built: another root changes nothing.
    if (install_dirs_get(0, "/elsewhere") != dirs) failure += "second call gave another table\n";
    failure +=
        expect_eq("bin again", dirs->slot[INSTALL_DIR_BIN], install.root() + "/opt/zorv/trov/bin");
    return failure;
  });
}

TEST(InstallPaths, MissingDaemonLeavesTheTableUnbuilt) {
  InstallRoot install(false);
  in_fresh_process([&] {
    std::string failure;
    // With 1 a missing daemon gives NULL instead of ending the process. The failed attempt is not
    // remembered, which lets the second call build the table.
    if (install_dirs_get(1, install.root().c_str())) failure += "table without daemon\n";
    install.add_daemon();
    install_dirs *dirs = install_dirs_get(1, install.root().c_str());
    if (!dirs) return failure + "not rebuilt once the daemon exists\n";
    return failure +
           expect_eq("sbin", dirs->slot[INSTALL_DIR_SBIN], install.root() + "/opt/zorv/trov/sbin");
  });
}

TEST(InstallPaths, MissingDaemonEndsTheProcessUnlessAllowed) {
  InstallRoot install(false);
  EXPECT_EXIT(install_dirs_get(0, install.root().c_str()), testing::ExitedWithCode(64),
              "0x15100079");
}

}  // namespace
