/*
 * Checks that ByteArray behaves as a view, an offset and a length, over a ByteStorage that several
 * arrays can share, and that SharedRef counts its holders. Arrays are built from hex with
 * bytes_hex and read back with to_hex, so an expected string shows the viewed bytes, not the whole
 * storage. A write through one view appears in the others until CopyFrom gives an array bytes of
 * its own. Some refused calls are followed by a look at what they left behind, which differs
 * between methods.
 */
#include "transport/crypto/byte_array.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/crypto/test_util.h"

using crypto_test::bytes_hex;
using crypto_test::to_hex;

namespace {

TEST(ByteArray, NewArrayHasNoStorage) {
  ByteArray a;
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetStorage(), nullptr);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetUpperBound(), -1);
  a.Reverse();
  EXPECT_EQ(a.GetData(), nullptr);
}

TEST(ByteArray, SetSizeZeroKeepsTheEmptyStorage) {
  ByteArray a = bytes_hex("010203");
  ByteStorage *storage = a.GetStorage();
  ASSERT_TRUE(a.SetSize(0));
  EXPECT_EQ(a.GetStorage(), storage);
  // The storage object survives, yet the data pointer is null, so a null GetData does not mean
  // there is no storage.
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetLength(), 0);
  EXPECT_EQ(a.GetOffset(), 0);
}

TEST(ByteArray, ViewsShareStorageWithoutCopyOnWrite) {
  ByteArray a = bytes_hex("0102030405");
  ByteArray b(a, 1, 3);
  ByteArray c;
  ASSERT_TRUE(c.SubArray(b, 1, 2));
  EXPECT_EQ(to_hex(b), "020304");
  EXPECT_EQ(to_hex(c), "0304");
  // Offsets add up from the start of the storage: b starts at 1 and c at 1 within b, so c starts
  // at 2. Byte 3 of a is therefore byte 1 of c.
  EXPECT_EQ(c.GetOffset(), 2);
  *a.ElementAt(3) = 0xAA;
  EXPECT_EQ(to_hex(c), "03aa");

  // Resizing acts on the shared storage: every view sees the new size, and
  // the resizing view covers the whole storage again.
  ASSERT_TRUE(b.SetSize(8));
  EXPECT_EQ(b.GetOffset(), 0);
  EXPECT_EQ(a.GetStorage()->GetSize(), 8);
  EXPECT_EQ(to_hex(b), "010203aa05000000");
}

TEST(ByteArray, AutomaticGrowthSteps) {
  struct Case {
    long size, capacity, grow_to, expect;
  } cases[] = {
      {40, 40, 41, 45},          // step 40 / 8
      {16, 16, 17, 20},          // below 32 bytes: step 4
      {8192, 8192, 8193, 9216},  // step capped at 1024
      {40, 40, 100, 100},        // beyond capacity + step: exact
  };
  for (const Case &c : cases) {
    ByteArray a;
    // The expected capacity is the old one plus an eighth of the size, with the step held between
    // 4 and 1024. For 16 bytes an eighth is 2, so the step rises to 4 and gives 20; for 8192 it is
    // exactly 1024 and gives 9216.
    ASSERT_TRUE(a.SetSize(c.size, 0));
    EXPECT_EQ(a.GetStorage()->GetCapacity(), c.capacity);
    ASSERT_TRUE(a.SetSize(c.grow_to));
    EXPECT_EQ(a.GetStorage()->GetCapacity(), c.expect) << c.size << " -> " << c.grow_to;
    EXPECT_EQ(a.GetAt(c.grow_to - 1), 0);
  }
}

TEST(ByteArray, AssignRefusesEmptyInput) {
  ByteArray a = bytes_hex("0102");
  const u8 src[] = {9};
  EXPECT_FALSE(a.Assign(0, src));
  EXPECT_FALSE(a.Assign(-1, src));
  EXPECT_FALSE(a.Assign(1, nullptr));
  // The refused calls leave the old contents in place.
  EXPECT_EQ(to_hex(a), "0102");
}

TEST(ByteArray, CopyBytes) {
  ByteArray src = bytes_hex("aabbccdd");
  ByteArray dst = bytes_hex("0000");
  EXPECT_TRUE(ByteArray::CopyBytes(src, 0, dst, 0, 0));
  EXPECT_FALSE(ByteArray::CopyBytes(src, 2, dst, 0, 3));  // past src's end
  // The destination can grow, but the start must lie inside it: offset 2 of a 2-byte array is
  // refused, while offset 1 below is accepted and extends it to 4 bytes.
  EXPECT_FALSE(ByteArray::CopyBytes(src, 0, dst, 2, 1));  // starts at dst's end
  ByteArray empty;
  EXPECT_FALSE(ByteArray::CopyBytes(src, 0, empty, 0, 1));
  ASSERT_TRUE(ByteArray::CopyBytes(src, 1, dst, 1, 3));  // grows dst
  EXPECT_EQ(to_hex(dst), "00bbccdd");
  // Overlapping copy within one storage.
  ASSERT_TRUE(ByteArray::CopyBytes(dst, 0, dst, 1, 3));
  // A plain forward byte loop would spread the first zero and give 00000000; the source bytes must
  // survive until they are read.
  EXPECT_EQ(to_hex(dst), "0000bbcc");
}

TEST(ByteArray, AttachAndCopyFrom) {
  auto *array = new ByteStorage();
  ASSERT_TRUE(array->SetSize(3));
  array->GetData()[2] = 7;
  ByteArray a;
  ASSERT_TRUE(a.Attach(array));
  EXPECT_EQ(to_hex(a), "000007");
  EXPECT_FALSE(a.Attach(nullptr));

  ByteArray view(a, 1, 2);
  ByteArray copy;
  ASSERT_TRUE(copy.CopyFrom(view));
  EXPECT_EQ(to_hex(copy), "0007");
  // The private copy keeps the view's position, so its storage also holds the byte before the
  // view.
  EXPECT_EQ(copy.GetOffset(), 1);
  *a.ElementAt(2) = 8;
  EXPECT_EQ(to_hex(copy), "0007");  // no longer shared
  ByteArray none;
  EXPECT_FALSE(copy.CopyFrom(none));
}

TEST(ByteArray, ReverseAndCopyToString) {
  ByteArray a = bytes_hex("616263");
  a.Reverse();
  char text[4];
  // Three characters need four bytes with the terminator; a buffer that is too small gives 0, and
  // success gives the count without the terminator.
  EXPECT_EQ(a.CopyToString(text, 3), 0);
  EXPECT_EQ(a.CopyToString(text, 4), 3);
  EXPECT_STREQ(text, "cba");
  EXPECT_EQ(a.CopyToString(nullptr, 4), 0);
}

TEST(ByteArray, EqualsAndCompare) {
  ByteArray a = bytes_hex("0102"), b = bytes_hex("0102"), c = bytes_hex("0180"), d = bytes_hex("01020304");
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  EXPECT_TRUE(a.Equals(2, "\x01\x02"));
  EXPECT_EQ(ByteArray::Compare(&a, &b), 0);
  // 0x80 is 128 here and ranks above 2; as a signed char it would be -128 and turn the result
  // round.
  EXPECT_EQ(ByteArray::Compare(&a, &c), -1);  // bytes compared as unsigned
  EXPECT_EQ(ByteArray::Compare(&c, &a), 1);
  EXPECT_EQ(ByteArray::Compare(&a, nullptr), -2);
  EXPECT_EQ(ByteArray::Compare(&a, &d), -2);  // two bytes shorter
}

TEST(ByteArray, LeftPad) {
  ByteArray out;
  ASSERT_TRUE(ByteArray::LeftPad(bytes_hex("010203"), 5, out));
  EXPECT_EQ(to_hex(out), "0000010203");
  EXPECT_FALSE(ByteArray::LeftPad(bytes_hex("010203"), 2, out));
  // A failed call does not preserve out: it has already been resized to the 2 requested bytes and
  // zeroed.
  EXPECT_EQ(to_hex(out), "0000");
  // Padding a view into itself.
  ByteArray self = bytes_hex("0a0b");
  ASSERT_TRUE(ByteArray::LeftPad(self, 4, self));
  EXPECT_EQ(to_hex(self), "00000a0b");
}

TEST(ByteArray, StripLeadingZeros) {
  ByteArray zero = bytes_hex("00"), out;
  ASSERT_TRUE(zero.StripLeadingZeros(out));
  // The last byte is kept even when it is zero, so the number zero stays one byte long and never
  // becomes an empty array.
  EXPECT_EQ(to_hex(out), "00");
  EXPECT_EQ(out.GetStorage(), zero.GetStorage());

  ByteArray a = bytes_hex("000005");
  ASSERT_TRUE(a.StripLeadingZeros(out));
  EXPECT_EQ(to_hex(out), "05");
  ASSERT_TRUE(a.StripLeadingZeros(a));
  EXPECT_EQ(to_hex(a), "05");
  ByteArray empty;
  EXPECT_FALSE(empty.StripLeadingZeros(out));
}

// Counts live instances, so a missed or doubled disposal shows up as a wrong total.
struct Counted {
  static std::atomic<int> alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

TEST(SharedRef, LastReleaseDisposes) {
  {
    SharedRef<Counted> a = MakeShared<Counted>();
    ASSERT_TRUE(a);
    EXPECT_EQ(Counted::alive, 1);
    SharedRef<Counted> b = a;
    EXPECT_EQ(a.Control()->UseCount(), 2);
    SharedRef<Counted> &alias = b;
    // Self-assignment through a reference must not drop the count to zero on the way; afterwards b
    // alone keeps the object alive once a is reset.
    b = alias;
    a.Reset();
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_FALSE(a);
  }
  EXPECT_EQ(Counted::alive, 0);
}

// Four threads copy and release references to one storage at the same time. A count that lost
// updates could free the bytes while a still uses them.
TEST(SharedRef, CopiesOnManyThreads) {
  ByteArray a = bytes_hex("01");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a] {
      for (int i = 0; i < 10000; ++i) {
        ByteArray copy(a);
        ByteArray other;
        other.Share(copy);
      }
    });
  }
  // The threads hold a by reference, so they must end before it is read and destroyed.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(to_hex(a), "01");
}

}  // namespace
