// The checks on what the daemon names for installation, and yum's command
// line.
#include "syscon/appliance_packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/proc/remove_path.h"

namespace {

// Pins the filters between the daemon's input and the package tools: name patterns, restart texts,
// yum's exact argument vector and the shape of a download path. The name tests are tables over
// functions that touch nothing on the machine. The path test uses a fixture that builds a real
// download directory under /tmp and removes it afterwards. Since one check asks for root as the
// owner, the result expected for the valid path depends on who runs the test.
TEST(PackageNames, AcceptedAndRefused) {
  const struct {
    const char *name;
    bool accepted;
  } cases[] = {
      {"kernel-2.6.32-754.el6.x86_64", true},
      {"libstdc++-4.4.7", true},
      {"1:bash~rc_1", true},
      {"a", true},
      {"", false},
      {"-y", false},
      {"--installroot=/tmp", false},
      {".hidden", false},
      {"_name", false},
      {"name with blank", false},
      {"name;reboot", false},
      {"name/other", false},
      {"name*", false},
      {"näme", false},
  };
  for (const auto &c : cases) EXPECT_EQ(package_name_acceptable(c.name), c.accepted) << c.name;
  EXPECT_FALSE(package_name_acceptable(nullptr));
}

// Near misses mark the rule: "shalom-1" counts because it contains "hal", "Kernel-doc" does not
// because of its capital, and "iwl6000-firmware" lacks the second hyphen.
TEST(PackageNames, RestartTexts) {
  const struct {
    const char *name;
    bool restart;
  } cases[] = {
      {"kernel-2.6.32-754.el6.x86_64", true}, {"glibc-common-2.12", true},
      {"openssl-1.0.1e", true},              {"hal-0.5.14", true},
      {"firmware-tools-1", false},           {"iwl6000-firmware", false},
      {"ql2400-firmware-7.03.00", true},     {"bash-4.1.2", false},
      {"Kernel-doc", false},                 {"shalom-1", true},
  };
  for (const auto &c : cases) EXPECT_EQ(package_needs_restart(c.name), c.restart) << c.name;
}

TEST(YumArguments, OptionsThenDoubleDashThenTheAcceptableNames) {
  const std::vector<std::string> argv =
      yum_update_arguments({"bash-4.1.2", "--downloadonly", "kernel-2.6", "x;y"});
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/yum", "-q", "-d", "0", "-e", "0", "-y",
                                            "--rpmverbosity", "error", "update", "--",
                                            "bash-4.1.2", "kernel-2.6"}));
}

// A null err afterwards shows that the call returned before a run could fill it.
TEST(YumUpdate, NothingAcceptableRunsNothing) {
  buffer *err = nullptr;
  EXPECT_EQ(yum_update({}, &err), 0);
  EXPECT_EQ(yum_update({"-y", "a b"}, &err), 0);
  EXPECT_EQ(err, nullptr);
}

class ProductPackage : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it in place.
    char base_template[] = "/tmp/product-package-XXXXXX";
    ASSERT_NE(mkdtemp(base_template), nullptr);
    tmp_ = base_template;
    dir_ = tmp_ + "/trov-Ab12Z9";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    package_ = dir_ + "/trov-1.2.6.1.rpm";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test looks at it.
    std::ofstream(package_) << "package";
  }
  void TearDown() override { remove_path(tmp_.c_str(), 1); }

  std::string tmp_, dir_, package_;
};

TEST_F(ProductPackage, OnlyTheDaemonsDownloadShape) {
  // The fixture's directory belongs to the effective user, so the owner check passes for root
  // alone.
  const bool root = geteuid() == 0;
  EXPECT_EQ(product_package_acceptable(tmp_.c_str(), dir_, package_), root);
  ASSERT_EQ(mkdir((tmp_ + "/trov-Ab12Z9x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp_ + "/other-Ab12Z9").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp_ + "/trov-Ab1.Z9").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/inner").c_str(), 0700), 0);
  // "link00" has six acceptable characters, so the name passes and the lstat of the directory has
  // to refuse it.
  ASSERT_EQ(symlink(dir_.c_str(), (tmp_ + "/trov-link00").c_str()), 0);
  ASSERT_EQ(symlink(package_.c_str(), (dir_ + "/link.rpm").c_str()), 0);
  const struct {
    std::string directory, package;
  } refused[] = {
      {tmp_ + "/trov-Ab12Z9x", tmp_ + "/trov-Ab12Z9x/p.rpm"},
      {tmp_ + "/other-Ab12Z9", tmp_ + "/other-Ab12Z9/p.rpm"},
      {tmp_ + "/trov-Ab1.Z9", tmp_ + "/trov-Ab1.Z9/p.rpm"},
      {tmp_ + "/trov-link00", tmp_ + "/trov-link00/trov-1.2.6.1.rpm"},
      {tmp_ + "/trov-Ab12Z9/../trov-Ab12Z9", package_},
      {"/etc", "/etc/passwd"},
      {dir_, dir_ + "/link.rpm"},
      {dir_, dir_ + "/inner"},
      {dir_, dir_ + "/missing.rpm"},
      {dir_, dir_ + "/inner/../trov-1.2.6.1.rpm"},
      {dir_, tmp_ + "/trov-1.2.6.1.rpm"},
      {dir_, dir_ + "/"},
      {dir_ + "/", package_},
  };
  for (const auto &c : refused)
    EXPECT_FALSE(product_package_acceptable(tmp_.c_str(), c.directory, c.package))
        << c.directory << " " << c.package;
  // A trailing slash on tmpdir makes the expected prefix end in "//", which dir_ does not begin
  // with.
  EXPECT_FALSE(product_package_acceptable((tmp_ + "/").c_str(), dir_, package_));
}

}  // namespace
