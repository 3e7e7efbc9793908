// The start's sweep of cut quarantine writes over a quarantine tree in a
// temporary folder.
#include "daemon/quarantine/quarantine_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/qor_file_testutil.h"

namespace {

constexpr char kCut[] = "00ab12cd34ef5678.qobj.new";
constexpr char kMachine[] = "4c4c4544-0042-3510-8053-b4c04f4d4e31";

class QuarantineLeftovers : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string &dir : {std::string("alice"), std::string(kMachine),
                                   std::string(kMachine) + "/bob",
                                   std::string(kMachine) + "/bob/deeper"}) {
      ASSERT_EQ(mkdir((base_ / dir).c_str(), 0700), 0) << dir;
    }
  }

  void put(const std::string &name) { file_test::write_file(base_ / name, "cut", 0600); }
  bool there(const std::string &name) const { return file_test::exists(base_ / name); }

  file_test::TempDir base_, elsewhere_;
};

// The temporaries of the base, a user's, a machine's and a machine user's
// folder go; objects, other names, deeper folders and what a link leads to
// stay.
TEST_F(QuarantineLeftovers, CutWritesGoAndEverythingElseStays) {
  const std::string cut(kCut);
  const std::string machine(kMachine);
  const std::string gone[] = {cut, "alice/" + cut, machine + "/" + cut,
                              machine + "/bob/" + cut};
  const std::string kept[] = {"00ab12cd34ef5678.qobj", "00AB12CD34EF5678.qobj.new",
                              "0ab12cd34ef5678.qobj.new", "00ab12cd34ef5678.qobj.new.x",
                              "x0ab12cd34ef5678.qobj.new", "getinfo-Ab12Cd",
                              machine + "/bob/deeper/" + cut};
  for (const std::string &name : gone) put(name);
  for (const std::string &name : kept) put(name);
  file_test::write_file(elsewhere_ / kCut, "not the quarantine's", 0600);
  ASSERT_EQ(symlink(elsewhere_.path().c_str(), (base_ / "linked").c_str()), 0);

  EXPECT_EQ(quarantine_remove_leftovers_in(base_.path().c_str()), 4);
  for (const std::string &name : gone) EXPECT_FALSE(there(name)) << name;
  for (const std::string &name : kept) EXPECT_TRUE(there(name)) << name;
  EXPECT_TRUE(file_test::exists(elsewhere_ / kCut));
}

// A folder whose writer holds it keeps its temporary: it is a live write.
// Once the writer lets go, the next sweep takes it.
TEST_F(QuarantineLeftovers, AFolderAWriterHoldsIsPassedOver) {
  put(std::string("alice/") + kCut);
  put(kCut);
  const int writer = open((base_ / "alice").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_SH), 0);
  EXPECT_EQ(quarantine_remove_leftovers_in(base_.path().c_str()), 1);
  EXPECT_TRUE(there(std::string("alice/") + kCut));
  EXPECT_FALSE(there(kCut));
  close(writer);
  EXPECT_EQ(quarantine_remove_leftovers_in(base_.path().c_str()), 1);
  EXPECT_FALSE(there(std::string("alice/") + kCut));
}

}  // namespace
