/*
 * Builds records and compares them byte for byte with vectors put together by hand, so a change in
 * field order, offsets or string encoding fails here. The expected bytes come in the order of the
 * record: seven header words, the body, then the trailer with the user name. The name is looked up
 * separately from event_user_name, and the offset behind it is worked out from its length.
 */
#include "platform/event_record.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace {

using Bytes = std::vector<u8>;

// Lowest byte first: 0x1510007F becomes 7F 00 10 15.
void put_u32(Bytes *b, u32 v) {
  for (int i = 0; i < 4; i++) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// Widens each character with a zero byte, which is right for ASCII and nothing else.
void put_utf16z(Bytes *b, const std::string &ascii) {
  for (char c : ascii) {
    b->push_back(static_cast<u8>(c));
    b->push_back(0);
  }
  b->push_back(0);
  b->push_back(0);
}

std::string user_name() {
  const passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : std::to_string(getuid());
}

Bytes bytes_of(buffer *b) {
  const auto *p = reinterpret_cast<const u8 *>(BufferData(b));
  return Bytes(p, p + BufferLength(b));
}

// The trailer every record ends with: user name, then an empty string.
Bytes trailer() {
  Bytes b;
  put_utf16z(&b, user_name());
  put_utf16z(&b, "");
  return b;
}

TEST(EventRecord, ParameterRecordGoldenBytes) {
  EventLogArg param("Param", "loglevel");
  buffer *rec = event_log_build_record(0x2000118, 0x80000000, 0x1510007F, &param);
  ASSERT_NE(rec, nullptr);

  const std::string user = user_name();
  // The block is 52 bytes: 16 for its own header and 2 * 18 for the 17 characters and their
  // terminator.
  const u32 user_at = 28 + 52;
  Bytes want;
  for (u32 v : {28u, 0x2000118u, 0x80000000u, 28u, user_at,
                user_at + 2 * static_cast<u32>(user.size() + 1), 1u})
    put_u32(&want, v);
  for (u32 v : {16u, 52u, 0x1510007Fu, 16u}) put_u32(&want, v);
  put_utf16z(&want, "${Param}=loglevel");
  const Bytes tail = trailer();
  want.insert(want.end(), tail.begin(), tail.end());

  EXPECT_EQ(bytes_of(rec), want);
  BufferFree(rec);
}

TEST(EventRecord, NoArgumentsLeaveTheStringOffsetZero) {
  EventLogArgNull none;
  buffer *rec = event_log_build_record_for_class(0, EVENT_CLASS_INFO, 0x15100044, &none, &none);
  ASSERT_NE(rec, nullptr);
  Bytes want;
  // Null arguments add no string, so the block is its 16-byte header alone.
  const u32 user_at = 28 + 16;
  for (u32 v : {28u, 0u, 0x10000000u, 28u, user_at,
                user_at + 2 * static_cast<u32>(user_name().size() + 1), 1u})
    put_u32(&want, v);
  for (u32 v : {16u, 16u, 0x15100044u, 0u}) put_u32(&want, v);
  const Bytes tail = trailer();
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes_of(rec), want);
  BufferFree(rec);
}

TEST(EventRecord, TextRecordGoldenBytes) {
  buffer *rec = event_log_build_text_record(0x2000120, 0x40000000, "disk full");
  ASSERT_NE(rec, nullptr);
  // "disk full" is 9 characters, so with the terminator it takes 2 * 10 = 20 bytes. No block
  // header comes before it.
  const u32 user_at = 28 + 20;
  Bytes want;
  for (u32 v : {24u, 0x2000120u, 0x40000000u, 28u, user_at,
                user_at + 2 * static_cast<u32>(user_name().size() + 1), 0u})
    put_u32(&want, v);
  put_utf16z(&want, "disk full");
  const Bytes tail = trailer();
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes_of(rec), want);
  BufferFree(rec);
}

TEST(EventRecord, UserNameIsStableAcrossCalls) {
  char *a = event_user_name();
  char *b = event_user_name();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);  // fresh copies
  EXPECT_STREQ(a, user_name().c_str());
  EXPECT_STREQ(a, b);
  free(a);
  free(b);
}

}  // namespace
