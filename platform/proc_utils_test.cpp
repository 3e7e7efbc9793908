/*
 * Exercises the process utilities through their public header, mainly with tables of inputs and
 * expected results. Files are made in temporary directories that belong to one test. Checks that
 * change environment variables or the install-type record go through in_fresh_process and hand
 * their failures back as text, because those settings and the version string are shared by the
 * whole process and would carry over into other checks.
 */
#include "platform/proc_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/install_testutil.h"
#include "platform/list.h"

namespace {

using install_test::expect_eq;
using install_test::in_fresh_process;

TEST(ProcUtils, PathSplitBasename) {
  const struct {
    const char *path;
    size_t dir_len;
    const char *base;
  } cases[] = {
      {"/usr/sbin/prog", 10, "prog"},
      {"prog", 0, "prog"},
      {"/prog", 1, "prog"},
      {"dir/", 4, ""},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    // The function takes a writable char pointer, so each literal is copied into a string first.
    // The base points into that copy and must be compared while it lives.
    std::string path = c.path;
    char *base = nullptr;
    EXPECT_EQ(path_split_basename(path.data(), &base), c.dir_len) << c.path;
    EXPECT_STREQ(base, c.base) << c.path;
    EXPECT_EQ(path_split_basename(path.data(), nullptr), c.dir_len);
  }
}

// With room 5, "abcdefg" keeps four letters and the terminator and returns 5 - 1 = 4. With room 8
// it fits exactly, yet room also ends at 1, so the return value and the text tell the two apart.
TEST(ProcUtils, CursorPrintfAdvancesOrCuts) {
  const struct {
    size_t room;
    const char *text;
    int ret;
    std::string written;
    size_t room_after;
  } cases[] = {
      {5, "abcdefg", 4, "abcd", 1},  // cut: cursor on the terminator
      {8, "abcdefg", 7, "abcdefg", 1},
      {20, "abc", 3, "abc", 17},
      {1, "abc", 0, "", 1},
  };
  for (const auto &c : cases) {
    char buf[32];
    // The filler makes a missing terminator visible: the text read back would run on into x's.
    memset(buf, 'x', sizeof buf);
    char *pos = buf;
    size_t room = c.room;
    EXPECT_EQ(cursor_printf(&pos, &room, "%s", c.text), c.ret) << c.room << c.text;
    EXPECT_EQ(std::string(buf), c.written);
    EXPECT_EQ(room, c.room_after);
    // Whether the text fitted or was cut, the cursor must stand on the terminator, since the next
    // piece is written from there.
    EXPECT_EQ(pos, buf + strlen(buf));
  }
  // Room 0 touches nothing; consecutive pieces join up.
  char buf[16] = "keep";
  char *pos = buf;
  size_t room = 0;
  EXPECT_EQ(cursor_printf(&pos, &room, "x"), 0);
  EXPECT_STREQ(buf, "keep");
  room = sizeof buf;
  cursor_printf(&pos, &room, "%d-", 12);
  cursor_printf(&pos, &room, "%s", "ab");
  EXPECT_STREQ(buf, "12-ab");
  // "12-" takes three bytes and "ab" two. The second piece overwrites the first one's terminator,
  // so only one terminator is counted in the 11 bytes left.
  EXPECT_EQ(room, sizeof buf - 5);
}

TEST(ProcUtils, CursorStrftime) {
  char buf[32];
  char *pos = buf;
  size_t room = sizeof buf;
  EXPECT_EQ(cursor_strftime(&pos, &room, "%Y", 0), 4);  // 1969 or 1970 by the zone
  EXPECT_EQ(pos, buf + 4);
  EXPECT_EQ(room, sizeof buf - 4);
  // Room 3 holds two characters and a terminator, too little for a four-digit year. The cursor
  // must stay where the first call left it.
  room = 3;
  EXPECT_EQ(cursor_strftime(&pos, &room, "%Y", 0), 0);
  EXPECT_EQ(*pos, '\0');
  EXPECT_EQ(pos, buf + 4);
}

TEST(ProcUtils, AllocatingCopies) {
  EXPECT_EQ(strdup_or_abort(nullptr), nullptr);
  EXPECT_EQ(memdup_or_abort(nullptr, 3), nullptr);
  // The explicit length 5 keeps the inner NUL in the string; built from the literal alone it would
  // end after "ab" and the cut would go untested.
  const std::pair<std::string, std::string> cut[] = {
      {std::string("ab\0cd", 5), "ab"}, {"abcd", "abcd"}, {"", ""}};
  for (const auto &[in, want] : cut) {
    char *s = strndup_or_abort(in.data(), in.size());
    EXPECT_EQ(std::string(s), want);
    free(s);
  }
  // No NUL lies within the first three bytes, so the length alone ends the copy.
  char *s = strndup_or_abort("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  free(s);
  s = strconcat_or_abort("ab", "cd");
  EXPECT_STREQ(s, "abcd");
  free(s);
  EXPECT_EQ(format_new_string_or_exit(&s, "%s=%d", "n", 42), 4);
  EXPECT_STREQ(s, "n=42");
  free(s);

  // The list is given free because string_list_add_pair fills it with copies made by malloc.
  struct_list *list = ListNew("pairs", free);
  string_list_add_pair(list, "name", "value");
  ASSERT_EQ(ListCount(list), 2u);
  EXPECT_STREQ(static_cast<char *>(ListItemData(ListFirst(list))), "name");
  EXPECT_STREQ(static_cast<char *>(ListItemData(ListLast(list))), "value");
  ListFree(list);
}

TEST(ProcUtils, UpdateServerTypes) {
  const std::pair<const char *, int> cases[] = {
      {nullptr, 1},   {"normal", 1}, {"prerelease", 0}, {"prereleased", 0},
      {"delayed", 2}, {"delay", 2},  {"Normal", 1},     {"delays", 1},
  };
  for (const auto &[name, type] : cases) {
    // The capture is renewed for each name, so a report caused by one cannot be mistaken for the
    // next one's.
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_server_type_from_name(name), type) << (name ? name : "NULL");
    const std::string err = testing::internal::GetCapturedStderr();
    const bool known = !name || (strcmp(name, "Normal") != 0 && strcmp(name, "delays") != 0);
    if (known)
      EXPECT_EQ(err.find("0x1510007F"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("0x1510007F\nav_update_server_type"), std::string::npos) << err;
  }
}

TEST(ProcUtils, ProgramComponentsFile) {
  file_test::TempDir dir;
  const std::string path = dir / "program_components.dat";
  // The 7 shows that bytes are stored as given and not reduced to 0 or 1.
  const u8 flags[8] = {1, 0, 1, 0, 0, 1, 0, 7};
  ASSERT_EQ(program_components_write(flags, path.c_str()), 0);
  // The expected text needs its length spelled out, since it contains NUL bytes.
  EXPECT_EQ(file_test::read_file(path), std::string("\1\0\1\0\0\1\0\7", 8));
  u8 got[8];
  ASSERT_EQ(program_components_read(got, path.c_str()), 0);
  EXPECT_EQ(memcmp(got, flags, 8), 0);

  file_test::write_file(path, "\1\1");  // shorter file: only the first flags
  // Filling with 9 proves that the read itself clears the six flags the short file does not
  // supply.
  memset(got, 9, sizeof got);
  EXPECT_EQ(program_components_read(got, path.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 8), std::string("\1\1\0\0\0\0\0\0", 8));

  memset(got, 9, sizeof got);
  // The flags are cleared before the file is opened, so even a failed read leaves zeros and not
  // the 9s.
  EXPECT_EQ(program_components_read(got, (dir / "missing").c_str()), -1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 8), std::string(8, '\0'));
  EXPECT_EQ(program_components_write(flags, (dir / "no/such/dir").c_str()), -1);
}

TEST(ProcUtils, TmpdirCheck) {
  file_test::TempDir dir;
  in_fresh_process(
      [&] {
        std::string failure;
        setenv("TMPDIR", dir.path().c_str(), 1);
        unsetenv("ZORVS_TMPDIR");
        tmpdir_check();
        const char *z = getenv("ZORVS_TMPDIR");
        failure += expect_eq("ZORVS_TMPDIR", z ? z : "<unset>", dir.path());
        // The check creates a real file to prove the directory usable, and must have removed it
        // again.
        if (!std::filesystem::is_empty(dir.path())) failure += "test file left behind\n";
        // One checked before (an earlier process's) goes with it.
        setenv("TMPDIR", (dir / "missing").c_str(), 1);
        setenv("ZORVS_TMPDIR", (dir / "missing").c_str(), 1);
        tmpdir_check();
        if (getenv("TMPDIR")) failure += "unusable TMPDIR kept\n";
        if (getenv("ZORVS_TMPDIR")) failure += "ZORVS_TMPDIR kept for an unusable directory\n";
        unsetenv("TMPDIR");
        tmpdir_check();  // nothing to check
        if (getenv("ZORVS_TMPDIR")) failure += "ZORVS_TMPDIR set without TMPDIR\n";
        return failure;
      },
      "0x15100073\n/tmp/[^\n]*/missing\n");
}

TEST(ProcUtils, CommandStatusRunsAnArgumentVector) {
  const char *const ok[] = {"true", nullptr};
  const char *const fails[] = {"false", nullptr};
  const char *const code[] = {"sh", "-c", "exit 9", nullptr};
  // The shell sends signal 9 to itself, so there is no exit status to pass on and the result is
  // -1.
  const char *const killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  const char *const missing[] = {"no-such-tool-anywhere", nullptr};
  // Shell syntax in an argument stays an argument.
  const char *const literal[] = {"test", "a;b", "=", "a;b", nullptr};
  EXPECT_EQ(command_status(ok, false), 0);
  EXPECT_EQ(command_status(fails, false), 1);
  EXPECT_EQ(command_status(code, false), 9);
  EXPECT_EQ(command_status(killed, false), -1);
  // Quiet is set here, so anything written to standard error about the missing tool stays out of
  // the test output.
  EXPECT_EQ(command_status(missing, true), -1);
  // test compares two equal strings and exits with 0. Were a shell to parse the line, the
  // semicolons would split it into several commands.
  EXPECT_EQ(command_status(literal, false), 0);
}

TEST(ProcUtils, ProductVersion) {
  // The version is fixed by the first call in a process, so the two expectations below can only
  // hold in separate processes.
  in_fresh_process([] {
    zorvs_itype = nullptr;
    return expect_eq("version", product_version_get(), "1.2.5.?");
  });
  in_fresh_process([] {
    // A copy of the record is changed, which leaves the shared one as it was. The pointer set
    // below stays valid until the lambda returns.
    install_type r = *itype_record_by_type(ITYPE_TROV);
    r.localization_version = 0xFFFFFFFF;  // printed as signed
    zorvs_itype = &r;
    std::string failure = expect_eq("version", product_version_get(), "1.2.5.-1");
    r.localization_version = 7;  // fixed by the first call
    return failure + expect_eq("version again", product_version_get(), "1.2.5.-1");
  });
  EXPECT_EQ(os_get_kind(), 1);
  EXPECT_EQ(os_get_engine_platform(), 4);
}

}  // namespace
