/*
 * Pins the exact capacities that CArray and CArrayNoThrow pass through while growing, and what
 * becomes of elements on growth, shrinking and failure. One template helper drives both types
 * through the same sizes, so their growth can be compared directly. The remaining tests cover the
 * differences in reporting: CArray throws on a negative size, while CArrayNoThrow returns 0 and
 * keeps its elements.
 */
#include "platform/carray.h"

#include "platform/types.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Capacities seen while growing one element at a time from size 1 to 60.
template <class Array>
std::vector<long> capacities_growing_by_one(Array &a, long grow_by) {
  // The growth step is passed once. Later calls use the default of -1, which keeps it.
  std::vector<long> seen;
  a.SetSize(1, grow_by);
  seen.push_back(a.GetCapacity());
  for (long n = 2; n <= 60; ++n) {
    a.SetSize(n);
    if (a.GetCapacity() != seen.back()) seen.push_back(a.GetCapacity());
  }
  return seen;
}

TEST(CArray, GrowthSteps) {
  // Steps of 4 while the size is below 32, then size / 8.
  const std::vector<long> automatic = {1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51, 57, 64};
  CArray<unsigned int, unsigned int> a;
  // Past 32 the step follows the size: 41 + 41 / 8 = 46, then 46 + 5 = 51, 51 + 6 = 57 and 57 + 7
  // = 64.
  EXPECT_EQ(capacities_growing_by_one(a, 0), automatic);
  CArray<unsigned int, unsigned int> b;
  EXPECT_EQ(capacities_growing_by_one(b, 25), (std::vector<long>{1, 26, 51, 76}));

  // The no-throw array's first allocation takes at least the growth step.
  CArrayNoThrow<unsigned char, unsigned char const &> c;
  EXPECT_EQ(capacities_growing_by_one(c, 0), automatic);
  CArrayNoThrow<unsigned char, unsigned char const &> d;
  EXPECT_EQ(capacities_growing_by_one(d, 25), (std::vector<long>{25, 50, 75}));
}

TEST(CArray, KeepsElementsAndZeroesNewOnes) {
  CArray<const char *, const char *const &> a;
  a.SetSize(3);
  a[0] = "x";
  a[2] = "z";
  // The automatic step would give 3 + 4 = 7, which is below the requested size, so the capacity
  // becomes exactly 40.
  a.SetSize(40);  // reallocates
  EXPECT_STREQ(a[0], "x");
  EXPECT_EQ(a[1], nullptr);
  EXPECT_STREQ(a[2], "z");
  for (long i = 3; i < 40; ++i) EXPECT_EQ(a[i], nullptr);
  a.SetSize(1);  // shrinks in place
  EXPECT_EQ(a.GetCapacity(), 40);
  a.SetSize(3);
  EXPECT_STREQ(a[0], "x");
  // "z" stood here before the shrink, so null shows that dropped elements do not come back.
  EXPECT_EQ(a[2], nullptr);
  a.SetSize(0);
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_THROW(a.SetSize(-1), std::bad_array_new_length);
}

TEST(CArray, NoThrowReportsFailures) {
  CArrayNoThrow<u64, const u64 &> a;
  EXPECT_EQ(a.SetSize(-1), 0);
  ASSERT_EQ(a.SetSize(2), 1);
  a[0] = 7;
  a[1] = 8;
  // About 2^62 elements of 8 bytes exceed size_t. The overflow is found before realloc is called,
  // so the old storage stays valid.
  EXPECT_EQ(a.SetSize(LONG_MAX / 2), 0);  // byte count overflows
  EXPECT_EQ(a.SetSize(-5), 0);
  ASSERT_EQ(a.GetSize(), 2);
  EXPECT_EQ(a[0], 7u);
  EXPECT_EQ(a[1], 8u);

  a.SetSize(1);
  EXPECT_EQ(a.SetSize(2), 1);
  // Shrinking leaves the 8 in the storage, and growing within the capacity has to clear it.
  EXPECT_EQ(a[1], 0u);  // re-zeroed on regrowth
  EXPECT_EQ(a.SetSize(0), 1);
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(CArray, NoThrowAppend) {
  CArrayNoThrow<unsigned char, unsigned char const &> a, b, empty;
  a.SetSize(3);
  b.SetSize(2);
  for (long i = 0; i < 3; ++i) a[i] = static_cast<unsigned char>('a' + i);
  for (long i = 0; i < 2; ++i) b[i] = static_cast<unsigned char>('x' + i);
  EXPECT_EQ(a.Append(b), 1);
  // The empty array has no storage, so Append must skip its copy.
  EXPECT_EQ(a.Append(empty), 1);
  EXPECT_EQ(a.Append(a), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a.GetData()), a.GetSize()), "abcxy");
  // Here the target has no storage yet and gets its first allocation within Append.
  EXPECT_EQ(empty.Append(b), 1);
  EXPECT_EQ(empty.GetSize(), 2);
}

}  // namespace
