/*
 * Tests crash dumps by really crashing: a forked child arms the handler and raises a fatal signal,
 * while the parent reads the wait status and then the files left behind. The fork is needed
 * because arming happens once per process and the handler ends the process. Every test gets a
 * fresh temporary directory, removed afterwards, that holds its dump and flag files; the "/tmp"
 * test cleans up after itself. The last test covers the flag file and needs no child.
 */
#include "platform/crash_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

class CrashDump : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/crash_dump_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::vector<const char *> argv = {"rm", "-rf", root_.c_str(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      execvp("rm", const_cast<char **>(argv.data()));
      // Reached only if execvp fails; without it the child would go on running the test program as
      // a second copy.
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  }

  // The slots point into dump_ and etc_, so the result is usable only until the next call or the
  // end of the test. A test that needs two sets at once must fill in the second by hand.
  install_dirs Dirs(const std::string &dump, const std::string &etc = "") {
    dump_ = dump;
    etc_ = etc;
    install_dirs d = {};
    d.slot[INSTALL_DIR_EDUMP] = dump_.data();
    d.slot[INSTALL_DIR_EETC] = etc_.empty() ? nullptr : etc_.data();
    return d;
  }

  // Runs setup and then crash in a child; returns the child's wait status.
  static int CrashChild(const std::function<void()> &setup, const std::function<void()> &crash,
                        pid_t *child = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
      setup();
      crash();
      // Exit status 0 means that the crash function returned, which a caller can tell from death
      // by a signal.
      _exit(0);
    }
    if (child) *child = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Gives full paths in directory order, which is not sorted. Names starting with a dot are
  // skipped, and a directory that cannot be opened gives an empty list.
  static std::vector<std::string> Files(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
    return names;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root_, dump_, etc_;
};

TEST_F(CrashDump, AFatalSignalWritesAPrivateDumpAndEndsTheProcessWithTheSignal) {
  struct Case {
    const char *what;
    int sig;
    std::function<void()> crash;
    // The text the dump must begin with, not its whole content.
    const char *expect;
  };
  // The first two rows cover both header forms. A raised signal has a code of 0 or below (-6
  // here), so the dump names the sender; a real fault has a positive code, so it gives the
  // address, and 16 is printed as 0x10.
  const Case cases[] = {
      {"raised SIGSEGV", SIGSEGV, [] { raise(SIGSEGV); }, "signal 11 (SIGSEGV)\ncode -6\nsent by pid "},
      {"bad store", SIGSEGV,
       [] {
         // Through a volatile pointer, so the compiler does not see the address.
         volatile int *volatile at = reinterpret_cast<volatile int *>(16);
         *at = 1;
       },
       "signal 11 (SIGSEGV)\ncode 1\naddress 0x10\n"},
      {"abort", SIGABRT, [] { abort(); }, "signal 6 (SIGABRT)\n"},
      {"raised SIGBUS", SIGBUS, [] { raise(SIGBUS); }, "signal 7 (SIGBUS)\n"},
      {"raised SIGFPE", SIGFPE, [] { raise(SIGFPE); }, "signal 8 (SIGFPE)\n"},
      {"raised SIGILL", SIGILL, [] { raise(SIGILL); }, "signal 4 (SIGILL)\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that exactly one file is expected in it.
    const std::string dir = root_ + "/dumps" + std::to_string(n++);
    install_dirs dirs = Dirs(dir);
    pid_t child;
    int status = CrashChild([&] { crash_dump_setup("test", &dirs); }, c.crash, &child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);

    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory did not exist before; its mode must come out exact whatever the umask took
    // from mkdir.
    EXPECT_EQ(st.st_mode & 07777, kRootDumpDirMode);
    EXPECT_EQ(st.st_uid, geteuid());

    std::vector<std::string> files = Files(dir);
    ASSERT_EQ(files.size(), 1u);
    // The pid comes last in the name on the first attempt; a counter follows it only when that
    // name is already taken.
    EXPECT_NE(files[0].find("-" + std::to_string(child) + ".dmp"), std::string::npos);
    ASSERT_EQ(lstat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = Read(files[0]);
    EXPECT_EQ(text.rfind(c.expect, 0), 0u) << text;
    EXPECT_NE(text.find("\npid " + std::to_string(child) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
    // "backtrace:" and its newline take 11 characters, so a size above the position plus 12 means
    // at least two more characters follow.
    EXPECT_GT(text.size(), text.find("backtrace:\n") + 12) << "frames follow";
  }
}

TEST_F(CrashDump, OnlyTheFirstSetupCounts) {
  install_dirs first = Dirs(root_ + "/first");
  std::string second_dir = root_ + "/second";
  // Built without Dirs(), which would overwrite the string that first points into.
  install_dirs second = {};
  second.slot[INSTALL_DIR_EDUMP] = second_dir.data();
  int status = CrashChild(
      [&] {
        crash_dump_setup("test", &first);
        crash_dump_setup("test", &second);
      },
      [] { raise(SIGSEGV); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  EXPECT_EQ(Files(root_ + "/first").size(), 1u);
  // The second directory is not even created, so the later call did no work at all.
  EXPECT_EQ(access(second_dir.c_str(), F_OK), -1);
}

TEST_F(CrashDump, AnExistingDumpDirectoryIsMadePrivate) {
  const std::string dir = root_ + "/open";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  // The umask may have cut the mode given to mkdir; chmod makes sure the directory really starts
  // out open to others.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  install_dirs dirs = Dirs(dir);
  int status = CrashChild([&] { crash_dump_setup(nullptr, &dirs); }, [] { abort(); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kRootDumpDirMode);
  EXPECT_EQ(Files(dir).size(), 1u);
}

TEST_F(CrashDump, AnUntrustedDumpDirectoryLeavesCrashDumpsUnarmed) {
  const std::string target = root_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link fails to open because links are not followed, and the second path cannot be made
  // because mkdir does not create parents. The directory added below for root fails the owner
  // check.
  std::vector<std::string> dirs = {link, root_ + "/missing/parent"};
  if (geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    EXPECT_EQ(mkdir(foreign.c_str(), 0700), 0);
    EXPECT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    dirs.push_back(foreign);
  }
  for (const std::string &dir : dirs) {
    SCOPED_TRACE(dir);
    install_dirs d = Dirs(dir);
    // Left to whatever handles the signal otherwise (a sanitizer's own handler exits).
    int status = CrashChild([&] { crash_dump_setup(nullptr, &d); }, [] { raise(SIGSEGV); });
    // Rules out just one outcome, the child surviving the signal and reaching _exit(0).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Nothing may have been written through the link.
  EXPECT_TRUE(Files(target).empty());
  EXPECT_TRUE(Files(root_ + "/foreign").empty());
}

TEST_F(CrashDump, AnotherUsersProgramDumpsIntoThatUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // mkdtemp makes the directory with mode 0700, which the other user could not pass through.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string dir = root_ + "/dumps";
  // Must match kUserFolder, the name that the set-up code appends for a user other than root.
  const std::string own = dir + "/agents";
  // As the daemon leaves them: root's folder closed to listing, the user's own.
  ASSERT_EQ(mkdir(dir.c_str(), kRootDumpDirMode), 0);
  ASSERT_EQ(chmod(dir.c_str(), kRootDumpDirMode), 0);
  ASSERT_EQ(mkdir(own.c_str(), kUserDumpDirMode), 0);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  install_dirs dirs = Dirs(dir);
  int status = CrashChild(
      [&] {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        crash_dump_setup(nullptr, &dirs);
      },
      [] { abort(); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_EQ(Files(own).size(), 1u);
  // The user's folder is the single entry, so no dump landed beside it in root's directory.
  EXPECT_EQ(Files(dir), std::vector<std::string>{own});
}

TEST_F(CrashDump, WithoutInstallDirectoriesDumpsGoToTmp) {
  pid_t child;
  int status = CrashChild([] { crash_dump_setup(nullptr, nullptr); }, [] { raise(SIGBUS); },
                          &child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
  int found = 0;
  // "/tmp" holds other programs' files too, so the child's pid picks out its own dump. It lies
  // outside root_, where TearDown does not reach, and so is unlinked here.
  for (const std::string &path : Files("/tmp"))
    if (path.rfind("/tmp/crash-", 0) == 0 &&
        path.find("-" + std::to_string(child) + ".dmp") != std::string::npos) {
      EXPECT_EQ(Read(path).rfind("signal 7 (SIGBUS)\n", 0), 0u);
      unlink(path.c_str());
      ++found;
    }
  EXPECT_EQ(found, 1);
}

TEST_F(CrashDump, FlagFileKeepsTwoAndTogglesBetweenZeroAndOne) {
  struct Case {
    const char *initial;  // nullptr: no file
    int enable;
    const char *expect;
  };
  // Just the first byte is rewritten, so "0" with a newline becomes "1" with its newline kept. An
  // enable value other than 0 or 1, such as 5, leaves the flag as it was.
  const Case cases[] = {
      {nullptr, 1, "1"}, {"", 1, "1"},    {"0", 1, "1"},     {"0\n", 1, "1\n"}, {"1", 1, "1"},
      {"2", 1, "2"},     {"x", 1, "x"},   {nullptr, 0, ""},  {"", 0, ""},       {"1", 0, "0"},
      {"1\n", 0, "0\n"}, {"0", 0, "0"},   {"2", 0, "2"},     {"x", 0, "x"},     {"1", 5, "1"},
  };
  const std::string etc = root_ + "/etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((etc + "/info").c_str(), 0755), 0);
  const std::string flag = etc + "/info/bp";
  install_dirs dirs = Dirs(root_ + "/unused", etc);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.initial ? c.initial : "(none)") << " " << c.enable);
    unlink(flag.c_str());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the call reads it.
    if (c.initial) std::ofstream(flag) << c.initial;
    crash_dump_flag_set(&dirs, c.enable);
    EXPECT_EQ(Read(flag), c.expect);
  }
  struct stat st;
  unlink(flag.c_str());
  crash_dump_flag_set(&dirs, 1);
  ASSERT_EQ(stat(flag.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "created 0600 before the umask";

  unlink(flag.c_str());
  crash_dump_flag_set(nullptr, 1);
  // A zeroed set has a null eetc slot, which must be ignored just like null dirs; the check below
  // finds no file after either call.
  install_dirs no_etc = {};
  crash_dump_flag_set(&no_etc, 1);
  EXPECT_EQ(access(flag.c_str(), F_OK), -1);
}

}  // namespace
