// Process and system information from /proc and the environment, with
// real processes.
#include "daemon/services/process_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Runs the information functions against the live system: real links, child processes and the
// environment. take() turns a returned C text into a string and frees it, with "<null>" standing
// for a null result, so ownership ends inside the comparison. Code that changes the environment
// runs in a forked child, which reports through its exit status.
std::string take(char *text) {
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

TEST(ProcessInfo, ProgramFileOfAProcess) {
  EXPECT_EQ(take(proc_exe_path(getpid())), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(proc_exe_path(0), nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Waiting reaps the child; until then its process id would still have an entry in /proc.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(proc_exe_path(child), nullptr);  // exited and reaped
}

TEST(ProcessInfo, LinkTargetsOfAnyLength) {
  char tmpl[] = "/tmp/readlink_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The lengths sit around the points where the buffer grows. 126 fits the first 128 bytes, 127
  // and 128 need 256, 255 needs 512, and 4000 takes five doublings to 4096.
  for (size_t length : {1u, 126u, 127u, 128u, 255u, 4000u}) {
    const std::string target(length, 't');
    const std::string link = dir + "/link" + std::to_string(length);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(take(readlink_alloc(link.c_str())), target) << length;
  }
  EXPECT_EQ(readlink_alloc((dir + "/missing").c_str()), nullptr);
  EXPECT_EQ(readlink_alloc(dir.c_str()), nullptr);  // not a link
  std::filesystem::remove_all(dir);
}

TEST(ProcessInfo, SystemFacts) {
  // Holds only on a machine whose uname name contains "64".
  EXPECT_EQ(kernel_is_64bit(), 1);
  EXPECT_EQ(utf16_converter_check(), nullptr);
}

TEST(ProcessInfo, LanguageIdVariableSizeProtocol) {
  unsigned size = 0;
  EXPECT_EQ(append_langid_variable(nullptr, &size, 0), 7013);
  char text[64] = "lang=${LangID};again=${LangID}";
  EXPECT_EQ(append_langid_variable(text, nullptr, 10), 7013);

  const unsigned length = static_cast<unsigned>(strlen(text));
  // "${LangID}=<id>" plus the terminator on top of the text.
  const unsigned needed = length + static_cast<unsigned>(strlen("${LangID}=1033")) + 1;
  // The text has 30 characters, so 45 bytes are needed and 44 is one too few. The refused call
  // stores 45 in size, which lets the same call succeed the second time.
  size = needed - 1;
  EXPECT_EQ(append_langid_variable(text, &size, length), 18002);
  EXPECT_EQ(size, needed);
  EXPECT_STREQ(text, "lang=${LangID};again=${LangID}");  // untouched
  EXPECT_EQ(append_langid_variable(text, &size, length), 0);
  EXPECT_STREQ(text, "lang=1033;again=1033");
  EXPECT_EQ(size, strlen(text));

  // Only the first 16 characters count as text, so the "#" marks must be gone afterwards. With a
  // four-digit id the call needs 16 + 14 + 1 = 31 of the 32 bytes, even though there is nothing to
  // replace.
  char plain[32] = "no variable here#####";
  size = sizeof plain;
  EXPECT_EQ(append_langid_variable(plain, &size, 16), 0);
  EXPECT_STREQ(plain, "no variable here");
}

TEST(ProcessInfo, LanguageEnvironmentInAChild) {
  const pid_t child = fork();
  // Each check has its own exit code, so a failure in the child shows which one it was.
  if (child == 0) {
    unsetenv("LANGUAGE");
    set_language_env("", 1, 1);
    if (getenv("LANGUAGE")) _exit(1);
    set_language_env("de", 0, 1);
    if (!getenv("LANGUAGE") || strcmp(getenv("LANGUAGE"), "de") != 0) _exit(2);
    set_language_env("fr", 0, 0);  // an existing value stays
    if (strcmp(getenv("LANGUAGE"), "de") != 0) _exit(3);
    // A name of 100 characters is cut to the 63 that fit the fixed buffer.
    set_language_env(std::string(100, 'x').c_str(), 0, 1);
    if (strlen(getenv("LANGUAGE")) != 63) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessInfo, InstallFileOutsideAnInstallIsNull) {
  EXPECT_EQ(read_install_file("trov-no-such-file.css"), nullptr);
}

}  // namespace
