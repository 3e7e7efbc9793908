// Punycode against Python's punycode codec on random labels: our encoding
// of each label equals Python's, and our decoding of Python's gives the
// label back.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/protect/web/punycode.h"
#include "platform/qor_file_testutil.h"

// The test writes 2000 random labels to a temporary file as hexadecimal points, has a single
// Python process encode them all, and then walks labels and result lines in step. Both directions
// are checked per label, and the two sides stay paired because one input line gives one output
// line. Without an executable Python the test is skipped.
extern char **environ;

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kEncoder[] =
    "import sys\n"
    "with open(sys.argv[1]) as src, open(sys.argv[2], 'w') as out:\n"
    "    for line in src:\n"
    "        label = ''.join(chr(int(p, 16)) for p in line.split())\n"
    "        out.write(label.encode('punycode').decode('ascii') + '\\n')\n";

// Returns Python's exit status, or -1 when it could not be started or a signal ended it; an
// exception in the script gives a nonzero status, so the caller needs to test for 0 alone.
int run_python(const std::string &in, const std::string &out) {
  const char *argv[] = {kPython, "-c", kEncoder, in.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kPython, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A random label: basic characters, Latin, Greek, CJK and astral points.
std::vector<u32> random_label(std::mt19937 *random) {
  // Both ends are inclusive, and a range is picked before a point, so ten digits come up as often
  // as thousands of CJK points. No range holds a newline, which would be copied into Python's
  // output and split a line.
  static const std::pair<u32, u32> kRanges[] = {
      {'a', 'z'}, {'0', '9'}, {'A', 'Z'}, {0xC0, 0x17F}, {0x391, 0x3C9}, {0x4E00, 0x9FFF},
      {0x10000, 0x1F6FF}};
  std::uniform_int_distribution<size_t> length(1, 40);
  std::uniform_int_distribution<size_t> range(0, sizeof kRanges / sizeof kRanges[0] - 1);
  std::vector<u32> label(length(*random));
  for (u32 &point : label) {
    const auto &[low, high] = kRanges[range(*random)];
    point = std::uniform_int_distribution<u32>(low, high)(*random);
  }
  return label;
}

TEST(PunycodeDifferential, AgreesWithPythonsCodecOnRandomLabels) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  // The fixed seed lets a failing label come up again on the next run.
  std::mt19937 random(20261215);
  std::vector<std::vector<u32>> labels;
  for (int i = 0; i < 2000; i++) labels.push_back(random_label(&random));

  file_test::TempDir dir;
  const std::string in = dir.path() + "/labels", out = dir.path() + "/encoded";
  {
    // The enclosing block closes the stream, which flushes it before Python opens the file.
    std::ofstream file(in);
    for (const auto &label : labels) {
      for (u32 point : label) file << std::hex << point << ' ';
      file << '\n';
    }
  }
  ASSERT_EQ(run_python(in, out), 0);
  std::ifstream encoded(out);
  std::string theirs;
  size_t compared = 0;
  for (const auto &label : labels) {
    ASSERT_TRUE(std::getline(encoded, theirs));
    char ours[512];
    u32 ours_length = sizeof ours;
    ASSERT_EQ(punycode_encode(static_cast<u32>(label.size()), label.data(), nullptr,
                              &ours_length, ours),
              PUNYCODE_SUCCESS);
    EXPECT_EQ(std::string(ours, ours_length), theirs);

    u32 points[64];
    u32 count = 64;
    // Python's text is decoded rather than ours, so an error shared by our encoder and decoder
    // cannot cancel out.
    ASSERT_EQ(punycode_decode(static_cast<u32>(theirs.size()), theirs.data(), &count, points,
                              nullptr),
              PUNYCODE_SUCCESS)
        << theirs;
    EXPECT_EQ(std::vector<u32>(points, points + count), label) << theirs;
    compared++;
  }
  EXPECT_EQ(compared, labels.size());
}

}  // namespace
