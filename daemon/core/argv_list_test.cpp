// Argument vectors handed to a real program, and detection texts.
#include "daemon/core/argv_list.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs /bin/echo with argv in a child and returns what it printed.
std::string echo_output(char **argv) {
  int out[2];
  if (pipe(out) != 0) abort();
  const pid_t child = fork();
  if (child == 0) {
    // Standard output becomes the pipe's write end; both original descriptors can then be closed.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv("/bin/echo", argv);
    // Reached only when execv fails. _exit leaves without running the test process's exit
    // handlers, and 127 makes the status check below fail.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see the end of the output.
  close(out[1]);
  std::string got;
  char area[4096];
  // Reads until the end before waiting, so a child with more output than the pipe holds cannot
  // block forever.
  for (ssize_t n; (n = read(out[0], area, sizeof area)) > 0;) got.append(area, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

TEST(ArgvList, GrownAndFinishedTwiceRunsAProgram) {
  ArgvList *argv = argv_new();
  std::vector<std::string> args;
  // All strings are made before any pointer is taken, because growth of args could move them and
  // the vector keeps only pointers.
  for (int i = 0; i < 100; ++i) args.push_back("arg" + std::to_string(i));
  argv_add(argv, "echo");
  std::string expected;
  for (const std::string &a : args) {
    argv_add(argv, a.c_str());
    expected += (expected.empty() ? "" : " ") + a;
  }
  // 101 entries, "echo" and 100 arguments, exceed 64, so the capacity doubled once.
  EXPECT_EQ(argv->capacity, 128u);
  char **items = argv_finish(argv);
  EXPECT_EQ(argv_finish(argv), items);
  // 101 entries and one terminating null; the second finish added none.
  EXPECT_EQ(argv->count, 102u);
  EXPECT_EQ(echo_output(items), expected + "\n");
  argv_free(argv);
  argv_free(nullptr);
}

TEST(ArgvList, CapacityDoublesAtThe65thEntry) {
  ArgvList *argv = argv_new();
  EXPECT_EQ(argv->capacity, 64u);
  for (int i = 0; i < 64; ++i) argv_add(argv, "x");
  EXPECT_EQ(argv->capacity, 64u);
  // The 64 arguments fill the vector exactly, so it is the terminating null, as entry 65, that
  // makes it grow.
  argv_finish(argv);
  EXPECT_EQ(argv->capacity, 128u);
  EXPECT_EQ(argv->count, 65u);
  argv_free(argv);
}

TEST(ArgvList, AddingAfterFinishReopensTheVector) {
  ArgvList *argv = argv_new();
  argv_add(argv, "echo");
  argv_add(argv, "one");
  argv_finish(argv);
  argv_add(argv, "two");
  // Three entries, not four: "two" took index 2, where the null had been.
  EXPECT_EQ(argv->count, 3u);
  EXPECT_STREQ(argv->items[2], "two");
  char **items = argv_finish(argv);
  EXPECT_EQ(argv->count, 4u);
  EXPECT_EQ(echo_output(items), "one two\n");
  argv_free(argv);
}

class FakeDetections : public DetectionListView {
 public:
  explicit FakeDetections(std::vector<std::vector<const char *>> entries)
      : entries_(std::move(entries)) {}
  int Count() const override { return static_cast<int>(entries_.size()); }
  void Texts(int index, const char *texts[4]) const override {
    // Each entry must hold at least four texts, as the index is not checked.
    for (int i = 0; i < 4; ++i) texts[i] = entries_[index][i];
  }

 private:
  std::vector<std::vector<const char *>> entries_;
};

TEST(DetectionStrings, PacksFourTextsPerEntry) {
  FakeDetections two({{"Eicar", "virus", "/tmp/a", "deleted"}, {"X", nullptr, "/b", ""}});
  buffer *packed = detections_to_strings(two);
  const std::string got(BufferData(packed), BufferLength(packed));
  // The length is given because the text contains NULs. The first entry takes 6 + 6 + 7 + 8 = 27
  // bytes and the second 2 + 1 + 3 + 1 = 7, with the missing text and the empty one each packed as
  // a lone NUL.
  EXPECT_EQ(got, std::string("Eicar\0virus\0/tmp/a\0deleted\0X\0\0/b\0\0", 34));
  BufferFree(packed);

  FakeDetections none({});
  buffer *empty = detections_to_strings(none);
  EXPECT_EQ(BufferLength(empty), 0u);
  BufferFree(empty);
}

}  // namespace
