/*
 * Checks the conversions between errno values, resolver results, engine results, own error numbers
 * and event ids against tables of expected pairs. The expected values are written as plain numbers
 * instead of the named constants, so renumbering a constant or reordering a source table makes a
 * test fail. A separate walk over the errno range checks the numbering as a whole, and the last
 * test sends each error through both the packed form and the thread's stored error.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <map>

#include "platform/lasterr.h"

namespace {

// Input and expected output of one conversion; the result test casts the output back to int.
struct Pair {
  unsigned in;
  unsigned out;
};

TEST(ErrnoToCode, MapsSpecialRowsPlainRowsAndOutOfRange) {
  // ECHRNG lies inside the table without a number of its own, 126 is the first value past its end,
  // and the last two are negative errors turned unsigned.
  const Pair cases[] = {
      {0, 0},           {ENOMEM, 2},        {EIO, 3},          {ERANGE, 8},
      {ENAMETOOLONG, 8}, {EFAULT, 10},      {EINVAL, 10},      {ENOENT, 11},
      {ENOTDIR, 11},    {EACCES, 13},       {ETIMEDOUT, 15},   {EAGAIN, 16},
      {EINPROGRESS, 16}, {EINTR, 17},       {EPIPE, 25},       {ENOTCONN, 26},
      {ECONNRESET, 27}, {ECONNREFUSED, 23}, {EPERM, 29},       {EEXIST, 38},
      {EFBIG, 46},      {ENOSPC, 47},       {ENETRESET, 76},   {ECANCELED, 85},
      {ECHRNG, 1},      {EOWNERDEAD, 1},    {126, 1},          {4096, 1},
      {static_cast<unsigned>(-1), 1},       {static_cast<unsigned>(-EEXIST), 1},
  };
  for (const auto &c : cases) EXPECT_EQ(qor_errno_to_code(c.in), c.out) << "errno " << c.in;
}

// Own numbers 29 to 85 each stand for exactly one errno value, handed out in
// ascending errno order.
TEST(ErrnoToCode, PlainRowsAreDistinctAndAscending) {
  // Keyed by own number, so the loop at the end meets the codes in ascending order whatever order
  // they were added in.
  std::map<unsigned, unsigned> errno_of_code;
  for (unsigned e = 0; e <= 125; ++e) {
    const unsigned code = qor_errno_to_code(e);
    if (code < 29 || code > 85) continue;
    // emplace refuses a key it already holds, which is how two errno values sharing one code are
    // found.
    EXPECT_TRUE(errno_of_code.emplace(code, e).second) << "code " << code << " twice";
  }
  // 85 - 29 + 1 = 57, so with no duplicates this proves that the range has no gap.
  ASSERT_EQ(errno_of_code.size(), 57u);
  // Errno 0 maps to code 0 and is not in the map, so the first entry must be greater than 0.
  unsigned previous = 0;
  for (const auto &[code, e] : errno_of_code) {
    EXPECT_GT(e, previous) << "code " << code;
    previous = e;
  }
}

TEST(ErrcodeToResult, MapsFirstFifteenAndGenericAbove) {
  // Code 15 is the first past the table; the largest unsigned value shows that the bound is tested
  // before indexing.
  const Pair cases[] = {{0, 0},     {1, 5000},  {2, 7002},  {3, 7004},    {4, 7005},
                        {5, 5000},  {6, 5000},  {7, 5000},  {8, 7009},    {9, 5000},
                        {10, 7010}, {11, 7016}, {12, 7020}, {13, 7018},   {14, 7019},
                        {15, 5000}, {92, 5000}, {2002, 5000}, {0xFFFFFFFFu, 5000}};
  for (const auto &c : cases)
    EXPECT_EQ(qor_errcode_to_result(c.in), static_cast<int>(c.out)) << "code " << c.in;
}

TEST(ErrcodeToEventId, MapsEachBandAndDefaultsToUnspecified) {
  // Takes the edges of the bands, where a wrong offset or limit would show, and the codes just
  // outside them: 93, 1999 and 2004.
  const Pair cases[] = {
      {0, 0x14100000},    {1, 0x14100001},    {2, 0x14100002},    {24, 0x14100018},
      {25, 0x1410005D},   {26, 0x1410005E},   {27, 0x14100019},   {28, 0x1410001A},
      {29, 0x14100024},   {85, 0x1410005C},   {86, 0x1410005F},   {92, 0x14100065},
      {93, 0x14100001},   {1999, 0x14100001}, {2000, 0x1410001F}, {2003, 0x14100022},
      {2004, 0x14100001}, {0xFFFFFFFFu, 0x14100001},
  };
  for (const auto &c : cases) EXPECT_EQ(qor_errcode_to_event_id(c.in), c.out) << "code " << c.in;
}

// Each case is checked both as a packed value and through the calling
// thread's stored last error.
TEST(LastErrorToCode, ConvertsEveryKind) {
  struct Case {
    int kind;
    int code;
    unsigned own;
  } const cases[] = {
      {QOR_KIND_ERRNO, EEXIST, 38},   {QOR_KIND_ERRNO, -5, 1},       {QOR_KIND_ERRNO, 0, 0},
      {QOR_KIND_GAI, EAI_MEMORY, 2},  {QOR_KIND_GAI, EAI_NONAME, 1}, {QOR_KIND_OWN, 20, 20},
      {QOR_KIND_OWN, 2003, 2003},     {QOR_KIND_RESULT, 0, 0},       {QOR_KIND_RESULT, 5000, 1},
      {QOR_KIND_RESULT, 14011, 7},    {QOR_KIND_RESULT, 6002, 11},   {QOR_KIND_RESULT, 7009, 8},
      {QOR_KIND_RESULT, 14005, 86},   {QOR_KIND_RESULT, 7002, 2},    {QOR_KIND_RESULT, 9001, 87},
      {QOR_KIND_RESULT, 9002, 88},    {QOR_KIND_RESULT, 7008, 89},   {QOR_KIND_RESULT, 7012, 10},
      {QOR_KIND_RESULT, 7014, 90},    {QOR_KIND_RESULT, 15000, 91},  {QOR_KIND_RESULT, 7016, 92},
      {QOR_KIND_RESULT, 9006, 13},    {QOR_KIND_RESULT, 9009, 14},   {QOR_KIND_RESULT, 9011, 12},
      {QOR_KIND_RESULT, 7021, 19},    {QOR_KIND_RESULT, 11502, 15},  {QOR_KIND_RESULT, 7501, 3},
      {QOR_KIND_RESULT, 8000, 2003},  {QOR_KIND_RESULT, 14010, 46},  {QOR_KIND_RESULT, 15001, 47},
      {QOR_KIND_RESULT, 7013, 2002},  {QOR_KIND_RESULT, 5001, 2002}, {4, 0, 5},
      {-1, 7, 5},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qor_lasterr_to_code(qor_lasterr_pack(c.kind, c.code)), c.own)
        << "kind " << c.kind << " code " << c.code;
    // Each round overwrites the stored error of the one before, so no reset is needed between
    // cases.
    qor_lasterr_set(c.kind, c.code);
    EXPECT_EQ(qor_lasterr_code(), c.own) << "kind " << c.kind << " code " << c.code;
  }
}

}  // namespace
