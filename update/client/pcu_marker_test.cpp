// Agreement markers: what is written reads back scrambled on disk, an
// agreed number is even and never 0, and the name's size protocol.
#include <gtest/gtest.h>

#include <string>

#include "transport/streams/scramble.h"
#include "update/client/mirror.h"
#include "update/client/package_testutil.h"
#include "update/client/update_random.h"

namespace {

using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

// Writes markers and reads them back through the public functions, then feeds the readers
// hand-made marker texts. The first test goes through 64 seeds with both answers, so the parity
// rule is tried on many random numbers. The others check the size protocol for the name and which
// texts count as agreement.
TEST(UpdateMirrorMarkers, WrittenMarkersReadBack) {
  TempDir dir;
  const std::string marker = dir.file("qor1234.zup.inf");
  for (u64 seed = 0; seed < 64; ++seed) {
    UpdateRandom random(seed);
    for (bool agreed : {false, true}) {
      ASSERT_EQ(pcu_marker_write(marker.c_str(), "qor1234.zup", agreed, &random), 0);
      EXPECT_EQ(read_text(marker).find("qor1234"), std::string::npos) << "stored in clear";
      char name[32] = "";
      // The expected name is given in upper case because the comparison ignores case.
      EXPECT_EQ(pcu_marker_is_agreed(marker.c_str(), "QOR1234.ZUP", name, sizeof name), agreed);
      EXPECT_STREQ(name, "qor1234.zup");
      // A marker for another package gives no agreement, whichever answer it holds.
      EXPECT_FALSE(pcu_marker_is_agreed(marker.c_str(), "qor9999.zup", nullptr, 0));
    }
  }
  EXPECT_EQ(pcu_marker_write("", "x", true, nullptr), 4113);
  // The directory does not exist, so the temporary file cannot be created.
  EXPECT_EQ(pcu_marker_write(dir.file("missing/x.inf").c_str(), "x", true, nullptr), 4113);
}

TEST(UpdateMirrorMarkers, NameSizeProtocol) {
  TempDir dir;
  const std::string marker = dir.file("m.inf");
  ASSERT_EQ(pcu_marker_write(marker.c_str(), "qorABCD.zup", false, nullptr), 0);
  char name[64];
  size_t size = 0;
  EXPECT_EQ(pcu_marker_read_name(marker.c_str(), name, nullptr), 4865);
  EXPECT_EQ(pcu_marker_read_name(marker.c_str(), nullptr, &size), 4865);
  // Eleven characters and the terminator.
  EXPECT_EQ(size, 12u);
  // One byte too few: the terminator would not fit.
  size = 11;
  EXPECT_EQ(pcu_marker_read_name(marker.c_str(), name, &size), 2);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(pcu_marker_read_name(marker.c_str(), name, &size), 0);
  EXPECT_STREQ(name, "qorABCD.zup");
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(pcu_marker_read_name(dir.file("none.inf").c_str(), name, &size), 4113);
}

// Markers as they may lie on disk: only an even non-zero hexadecimal
// number after the name reads as agreed.
TEST(UpdateMirrorMarkers, OnlyAnEvenNumberIsAgreement) {
  TempDir dir;
  const std::string marker = dir.file("m.inf");
  // 0x12 is even and agreed, 0x13 is odd, and 0 is even but excluded. The name can be read
  // wherever there is an "=", even when the number is missing or invalid. In "=2" the name is
  // empty and reading it still succeeds.
  const struct {
    const char *text;
    bool agreed;
    int read_name;
  } rows[] = {{"", false, 4114},       {"no equals", false, 4114}, {"a.zup=", false, 0},
              {"a.zup=0", false, 0},   {"a.zup=12", true, 0},      {"a.zup=13", false, 0},
              {"a.zup=1G", false, 0},  {"=2", true, 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    std::string bytes = row.text;
    ScrambleBuffer(reinterpret_cast<u8 *>(bytes.data()), bytes.size());
    write_text(marker, bytes);
    EXPECT_EQ(pcu_marker_is_agreed(marker.c_str(), nullptr, nullptr, 0), row.agreed);
    char name[16];
    size_t size = sizeof name;
    EXPECT_EQ(pcu_marker_read_name(marker.c_str(), name, &size), row.read_name);
  }
  // Without a marker there is no name to keep, so nothing is recorded.
  EXPECT_EQ(upd_record_agreement(dir.file("none.inf").c_str()), 4119);
}

}  // namespace
