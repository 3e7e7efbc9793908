/*
 * Compares the system queries with what uname reports directly, and the /proc parsers with files
 * written to a temporary directory. Kernel version limits are built from the running version, so
 * the expectations hold on whatever kernel runs the tests. The calls that read the machine's own
 * /proc files are checked only loosely or not at all, since their content varies. Strings and
 * lists handed out by the functions are freed here.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/qor_file_testutil.h"

namespace {

TEST(Sysinfo, KernelVersion) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // Starting values that let a number left unwritten show, above all the patch number, which must
  // become 0 when the release has none.
  u32 v[3] = {99, 99, 99};
  char release[65];
  EXPECT_EQ(os_get_kernel_version(v, release, sizeof release), 1);
  EXPECT_STREQ(release, u.release);
  const std::string prefix = std::to_string(v[0]) + "." + std::to_string(v[1]);
  EXPECT_EQ(std::string(u.release).rfind(prefix, 0), 0u) << u.release;
  // Room for three characters and the terminator, to check that a long release text is cut and
  // still terminated.
  char small[4];
  os_get_kernel_version(v, small, sizeof small);
  EXPECT_EQ(std::string(small), std::string(u.release).substr(0, 3));
}

TEST(Sysinfo, KernelNotNewerThan) {
  u32 v[3];
  os_get_kernel_version(v, nullptr, 0);
  // Leaves out a part that is negative, so one helper builds limits of one, two or three numbers.
  const auto text = [](u32 a, long b = -1, long c = -1) {
    std::string s = std::to_string(a);
    if (b >= 0) s += "." + std::to_string(b);
    if (c >= 0) s += "." + std::to_string(c);
    return s;
  };
  // Equal numbers count as not newer. The row with a raised minor and patch 0 shows that the minor
  // number settles the result before the patch is looked at.
  const std::pair<std::string, int> cases[] = {
      {text(v[0]), 1},           {text(v[0], v[1]), 1}, {text(v[0], v[1], v[2]), 1},
      {text(v[0] + 1), 1},       {text(v[0] - 1), 0},   {text(v[0], v[1] + 1, 0), 1},
      {text(v[0], v[1] + 1), 1},
  };
  for (const auto &[version, want] : cases)
    EXPECT_EQ(os_kernel_not_newer_than(version.c_str()), want) << version;
  // The numbers are unsigned, so subtracting 1 from 0 would wrap to a huge limit and turn the
  // expected 0 into 1. The patch check below is guarded for the same reason.
  if (v[1] > 0) {
    EXPECT_EQ(os_kernel_not_newer_than(text(v[0], v[1] - 1).c_str()), 0);
  }
  if (v[2] > 0) {
    EXPECT_EQ(os_kernel_not_newer_than(text(v[0], v[1], v[2] - 1).c_str()), 0);
  }
  // The abort happens in a child process, so the test run itself goes on; the empty pattern
  // accepts whatever is printed.
  EXPECT_DEATH(os_kernel_not_newer_than("x"), "");
}

TEST(Sysinfo, UnameTexts) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::pair<char *, std::string> cases[] = {
      {os_uname_sysname(), u.sysname},
      {os_uname_release(), u.release},
      {os_uname_version(), u.version},
      {os_bitness_text(),
       std::string(u.machine).find("64") != std::string::npos ? "64-bit" : "32-bit"},
  };
  // Comparing with a std::string compares the characters, not the pointers. Each text is freed
  // after its check.
  for (const auto &[got, want] : cases) {
    EXPECT_EQ(got, want);
    free(got);
  }
}

TEST(Sysinfo, ProcFieldValue) {
  const struct {
    const char *line;
    const char *key;
    const char *want;
  } cases[] = {
      {"model name\t: Some CPU @ 2.0GHz\n", "model name", "Some CPU @ 2.0GHz"},
      {"cpu MHz\t\t:   2400.123\n", "cpu MHz", "2400.123"},
      {"core id\t\t: 0", "core id", "0"},
      {"MemTotal:       16318412 kB\n", "MemTotal", "16318412 kB"},
      {"model\t\t: 85\n", "model name", "unchanged"},
      {"model name without colon\n", "model name", "unchanged"},
  };
  for (const auto &c : cases) {
    // The last two rows expect this text back, which shows that a line with another key or without
    // a colon writes nothing.
    char out[64] = "unchanged";
    proc_field_value(c.line, c.key, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.line;
  }
  char small[5];
  proc_field_value("cpu MHz\t: 2400.123\n", "cpu MHz", small, sizeof small);
  EXPECT_STREQ(small, "2400");
}

// Copies the texts out and then frees the list, so the caller must read anything else it needs,
// such as the list name, beforehand.
std::vector<std::string> texts_of(struct_list *list) {
  std::vector<std::string> out;
  for (list_item *i = ListFirst(list); i; i = ListNext(i))
    out.emplace_back(static_cast<char *>(ListItemData(i)));
  ListFree(list);
  return out;
}

TEST(Sysinfo, CpuListTakesCoreZeroOfEachProcessor) {
  file_test::TempDir dir;
  std::string cpuinfo;
  // Writes eight blocks, four per socket. Only the block with core id 0 of each socket may appear
  // in the result, and its 1800.500 is shown as 1800.
  for (int socket = 0; socket < 2; ++socket)
    for (int core = 0; core < 4; ++core)
      cpuinfo += "processor\t: " + std::to_string(socket * 4 + core) + "\nmodel name\t: Chip " +
                 std::to_string(socket) +
                 "\ncpu MHz\t\t: 1800.500\ncore id\t\t: " + std::to_string(core) + "\n\n";
  // Without a core id every block counts; an unfinished last block does not.
  cpuinfo += "model name\t: Lone\ncpu MHz\t\t: 700\n\nmodel name\t: Cut\ncpu MHz\t\t: 1\n";
  file_test::write_file(dir / "cpuinfo", cpuinfo);
  struct_list *list = cpu_list_read((dir / "cpuinfo").c_str());
  EXPECT_STREQ(ListName(list), "cpu");
  EXPECT_EQ(texts_of(list),
            (std::vector<std::string>{"Chip 0 (1800 MHz)", "Chip 1 (1800 MHz)", "Lone (700 MHz)"}));
  EXPECT_TRUE(texts_of(cpu_list_read((dir / "missing").c_str())).empty());
  // Nothing is compared because the content depends on the machine; texts_of is used here to free
  // the list.
  texts_of(cpu_list_get());  // the machine's own file reads without trouble
}

TEST(Sysinfo, MemTotal) {
  file_test::TempDir dir;
  file_test::write_file(dir / "meminfo", "MemFree: 1 kB\nMemTotal:       16318412 kB\n");
  char *text = mem_total_read((dir / "meminfo").c_str());
  // 16318412 kB divided by 1024 is about 15935.9, and the fraction is dropped rather than rounded.
  EXPECT_STREQ(text, "15935 MB");
  free(text);
  file_test::write_file(dir / "meminfo", "MemFree: 1 kB\n");
  EXPECT_EQ(mem_total_read((dir / "meminfo").c_str()), nullptr);
  EXPECT_EQ(mem_total_read((dir / "missing").c_str()), nullptr);
  text = mem_total_text();
  // Stops the test on null, because the next check builds a std::string from the pointer.
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find(" MB"), std::string::npos);
  free(text);
}

// Kept outside the function because the hook is a plain function pointer and its context is
// already used to count calls.
int status_answer;
int fake_status(void *context) {
  *static_cast<int *>(context) += 1;
  return status_answer;
}

TEST(Sysinfo, BrumeStatusHook) {
  int calls = 0;
  // Expects the hook to be unset at this point. The context is not touched then, so the final
  // count of 5 comes from the five rows alone.
  EXPECT_EQ(brume_status_ready(&calls), 0);
  zorvs_zalcl_brume_get_status = fake_status;
  const std::pair<int, int> cases[] = {{0, 1}, {2, 1}, {1, 0}, {3, 0}, {-1, 0}};
  for (const auto &[answer, ready] : cases) {
    status_answer = answer;
    EXPECT_EQ(brume_status_ready(&calls), ready) << answer;
  }
  EXPECT_EQ(calls, 5);
  // The hook is a global, so it is reset to keep the fake from answering in later tests.
  zorvs_zalcl_brume_get_status = nullptr;
  brume_event_ignored_1();
  brume_event_ignored_2();
}

}  // namespace
