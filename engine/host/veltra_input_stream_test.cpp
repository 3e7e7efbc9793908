// The input stream over a borrowed file.
#include "engine/host/veltra_input_stream.h"

#include <gtest/gtest.h>

#include "platform/qor_file_testutil.h"

namespace {

// Walks one stream through its whole life on a ten-byte file: calls before a file is attached, a
// refused second attach, positioned reads, detaching, and destruction while attached again. The
// order matters, because the final read on the raw handle depends on the position the stream left
// behind.
TEST(VeltraInputStream, ReadsABorrowedFileAndNeverClosesIt) {
  file_test::TempDir dir;
  file_test::write_file(dir / "f", "0123456789");
  _qor_file_t_ *file = qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ,
                                     QOR_OPEN_EXISTING);
  ASSERT_NE(file, nullptr);
  {
    VeltraInputStream stream;
    char buf[8];
    // Starts non-zero so that the 0 checked below must have been written by Read.
    u64 got = 7;
    EXPECT_EQ(stream.Read(buf, sizeof buf, &got), INPUT_OK);
    EXPECT_EQ(got, 0u);
    u64 n = 0;
    EXPECT_EQ(stream.Available(&n), INPUT_E_NOT_OPEN);
    EXPECT_EQ(stream.Seek(0, 0), INPUT_E_NOT_OPEN);
    EXPECT_EQ(stream.Tell(&n), INPUT_E_NOT_OPEN);
    EXPECT_EQ(stream.SetFile(nullptr), INPUT_E_ARGUMENT);
    ASSERT_EQ(stream.SetFile(file), INPUT_OK);
    EXPECT_EQ(stream.SetFile(file), INPUT_E_ATTACHED);

    EXPECT_EQ(stream.Seek(3, 0), INPUT_OK);
    EXPECT_EQ(stream.Available(&n), INPUT_OK);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(stream.Tell(&n), INPUT_OK);
    EXPECT_EQ(n, 3u);  // Available put the position back
    EXPECT_EQ(stream.Read(buf, 4, &got), INPUT_OK);
    EXPECT_EQ(std::string(buf, got), "3456");
    EXPECT_EQ(stream.Seek(-1, 0), INPUT_E_POSITION);
    EXPECT_EQ(stream.ReadSegments(DiscardSegment, nullptr, 1, &got), INPUT_E_NOT_IMPLEMENTED);
    EXPECT_EQ(stream.Close(), INPUT_OK);
    EXPECT_EQ(stream.Read(buf, 4, &got), INPUT_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(stream.SetFile(file), INPUT_OK);
  }
  // Detached and destroyed: the file is still open and readable.
  char rest[8];
  // The stream read "3456" from position 3 and the failed seek moved nothing, so the handle stands
  // at 7 and only "789" is left of the 8 bytes asked for.
  EXPECT_EQ(qor_file_read(file, rest, sizeof rest), 3);
  EXPECT_EQ(qor_file_close(file), 0);
}

}  // namespace
