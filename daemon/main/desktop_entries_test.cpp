// Localised lines in a desktop entry file: one per locale of the language's
// LCID after each key line, the mode kept, the file replaced whole.
#include "daemon/main/desktop_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/config/testing/event_records.h"

namespace {

// Tests desktop_file_localize on temporary files and compares the whole content, read back by
// read_all. The first test covers a language with several locales and the file mode. The second
// runs the failing calls in child processes, because they end with _exit, and recognises the cause
// by the event number on the child's standard error.
std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntries, EveryLocaleOfTheLanguageAfterEachKeyLine) {
  char path[] = "/tmp/entry_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The last line has no newline on purpose: it is no key line, so it must come out without one.
  const std::string original =
      "[Desktop Entry]\nName=Scan\nExec=x\nX-KDE-Submenu=Menu\nIcon=i";
  ASSERT_EQ(write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
  // Differs from the 0600 that mkstemp gives, so a replacement that forgot to restore the mode
  // would be noticed.
  fchmod(fd, 0640);
  close(fd);
  const char *const texts[] = {"IDUS_A|First", "IDUS_B|Second", nullptr};
  // es_US shares its LCID with the two rows after it.
  desktop_file_localize(LangFindByLocale("es_US"), path, texts);
  EXPECT_EQ(read_all(path),
            "[Desktop Entry]\nName=Scan\n"
            "Name[es_US]=First\nName[es_UY]=First\nName[es_VE]=First\n"
            "Exec=x\nX-KDE-Submenu=Menu\n"
            "X-KDE-Submenu[es_US]=Second\nX-KDE-Submenu[es_UY]=Second\n"
            "X-KDE-Submenu[es_VE]=Second\nIcon=i");
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  unlink(path);
}

TEST(DesktopEntriesDeathTest, MissingFileOrTooFewTexts) {
  // In this style the child runs the test program anew up to the statement instead of going on
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *const none[] = {nullptr};
  event_records::print_on_stderr();
  // The empty list plays no part here, since opening the file fails before a text is needed.
  EXPECT_EXIT(desktop_file_localize(LangFindByLocale("de"), "/nonexistent/x.desktop", none),
              testing::ExitedWithCode(1), "event 0x15100059");
  char path[] = "/tmp/entry_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_EQ(write(fd, "Name=a\n", 7), 7);
  close(fd);
  EXPECT_EXIT(desktop_file_localize(LangFindByLocale("de"), path, none),
              testing::ExitedWithCode(1), "event 0x15100014");
  // The child failed before replacing the file, so the parent still finds the original content.
  EXPECT_EQ(read_all(path), "Name=a\n");
  unlink(path);
}

}  // namespace
