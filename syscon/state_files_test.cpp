// The console's state files in a directory of their own: the vShield
// connection file, the operating-system update version, the VM settings
// marks and the template number. Without an install the cache directory
// is the working directory.
#include "syscon/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/event_log.h"
#include "platform/freed_copies_testutil.h"

namespace {

// Runs the state-file functions against real files in a fresh temporary directory. The fixture
// makes that directory both the working directory and HOME, so the cache files and .vm_set land
// there, and restores both afterwards. Files are read back raw to check the exact bytes as well as
// what the readers return. The registration state lives in globals that outlast a test, so the
// order of calls within a test matters.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    event_log_init_quiet();
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/syscon-state-XXXXXX";
    dir_ = mkdtemp(pattern);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    const char *home = getenv("HOME");
    old_home_ = home ? home : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Leaves the directory before it is removed.
    std::filesystem::current_path(old_cwd_);
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const char *name) { return dir_ + "/" + name; }

  std::string dir_, old_home_;
  std::filesystem::path old_cwd_;
};

TEST_F(StateFiles, VshieldInfoKeepsItsSecretPrivateAndGoesWhenCleared) {
  ASSERT_TRUE(vshield_info_write("10.0.0.5", "auditor", "s3cret"));
  EXPECT_EQ(read_file(Path("vshield_info")), "10.0.0.5\nauditor\ns3cret\n");
  struct stat st;
  ASSERT_EQ(stat(Path("vshield_info").c_str(), &st), 0);
  // Masks off the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string address, user, password;
  ASSERT_TRUE(vshield_info_read(&address, &user, &password));
  EXPECT_EQ(address, "10.0.0.5");
  EXPECT_EQ(user, "auditor");
  EXPECT_EQ(password, "s3cret");

  // Replaces the longer file from above; the old name and password must not survive in it.
  ASSERT_TRUE(vshield_info_write("10.0.0.6", "", ""));
  EXPECT_EQ(read_file(Path("vshield_info")), "10.0.0.6\n");
  ASSERT_TRUE(vshield_info_read(&address, &user, &password));
  EXPECT_EQ(address, "10.0.0.6");
  EXPECT_EQ(user, "");

  ASSERT_TRUE(vshield_info_write("", "", ""));
  EXPECT_FALSE(std::filesystem::exists(Path("vshield_info")));
  EXPECT_FALSE(vshield_info_read(&address, &user, &password));
}

#ifdef FREED_COPIES_WATCHABLE
TEST_F(StateFiles, VshieldInfoLeavesNoCopyOfThePasswordBehind) {
  // Long enough that std::string keeps it on the heap, where a freed copy could be found, instead
  // of inside the object.
  const std::string password = "auditor password long enough for the heap";
  freed_copies::Watch watch(password);
  ASSERT_TRUE(vshield_info_write("10.0.0.5", "auditor", password));
  EXPECT_EQ(watch.Copies(), 0);
}
#endif

// An address with no auditor details is settled without running the script, and so is having
// neither file nor start-up address. The last call is unforced, so it returns the address
// remembered from the first refresh although the file is gone.
TEST_F(StateFiles, RegistrationStateWithoutCredentialsNeedsNoScript) {
  ASSERT_TRUE(vshield_info_write("10.0.0.5", "", ""));
  EXPECT_EQ(refresh_registration_state(true), "10.0.0.5");
  EXPECT_EQ(registered_to_vshield, REGISTERED);
  ASSERT_TRUE(vshield_info_write("", "", ""));
  EXPECT_EQ(refresh_registration_state(true), "");
  EXPECT_EQ(registered_to_vshield, NOT_REGISTERED) << "no file, no start-up values";
  EXPECT_EQ(refresh_registration_state(false), "10.0.0.5") << "the known address, no new check";
}

TEST_F(StateFiles, OsUpdateVersionIsReplacedWholeAndKeptWhenItCannotBeWritten) {
  ASSERT_TRUE(os_update_version_write("6.4"));
  EXPECT_EQ(read_file(Path("os_update.ver")), "6.4\n");
  ASSERT_TRUE(os_update_version_write("6.5"));
  EXPECT_EQ(read_file(Path("os_update.ver")), "6.5\n");
  // Root can write in spite of the directory mode, so the failure cannot be provoked that way.
  if (geteuid() != 0) {
    // Without write permission on the directory, the temporary file beside the target cannot be
    // created.
    chmod(dir_.c_str(), 0555);
    EXPECT_FALSE(os_update_version_write("6.6"));
    // Restored so that TearDown can delete the contents.
    chmod(dir_.c_str(), 0755);
    EXPECT_EQ(read_file(Path("os_update.ver")), "6.5\n");
  }
  // Neither the successful writes nor the refused one may leave the temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("os_update.ver.new")));
}

TEST_F(StateFiles, VmSetMarksAreAddedOnce) {
  vm_set_add_line("NETWORK\n");
  vm_set_add_line("OTHER\n");
  // The repeat comes after another line, so the search has to look at more than the last line.
  vm_set_add_line("NETWORK\n");
  EXPECT_EQ(read_file(Path(".vm_set")), "NETWORK\nOTHER\n");
}

TEST_F(StateFiles, TemplateNumber) {
  const struct {
    const char *text;
    int number;
  } cases[] = {{"12\n", 12}, {"12", 12}, {"12a\n", 0}, {"x\n", 0}, {"", 0},
               {"99999999999999999999\n", 0}, {"7\nmore\n", 7}};
  // Each row overwrites the same file, since ofstream truncates by default; the temporary stream
  // closes it before the read.
  for (const auto &c : cases) {
    std::ofstream(Path("template")) << c.text;
    EXPECT_EQ(read_template_number(Path("template").c_str()), c.number) << c.text;
  }
  EXPECT_EQ(read_template_number(Path("missing").c_str()), 0);
}

}  // namespace
