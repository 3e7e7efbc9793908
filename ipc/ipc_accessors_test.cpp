/*
 * Checks how strings, string lists and blocks are read from a message, and when a message's error
 * record is logged. Each case builds a frame of six header words, so the payload starts at offset
 * 24, and probes offsets inside, at and beyond its end. Returned strings point into the message,
 * while lists and buffers are copies that the test frees.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/ipc_testing.h"

using ipc_testing::frame;

namespace {

// A received message owning a heap copy of the frame.
struct Msg {
  IpcMessageHeader *m;
  // The allocation is exactly as long as the frame, so a read past the message also leaves the
  // heap block, where a memory checker can notice it.
  explicit Msg(const std::string &bytes) {
    m = static_cast<IpcMessageHeader *>(malloc(bytes.size()));
    memcpy(m, bytes.data(), bytes.size());
  }
  ~Msg() { free(m); }
};

// Copies the texts, so the result stays valid after the list is freed.
std::vector<std::string> strings_of(struct_list *list) {
  std::vector<std::string> out;
  for (list_item *i = ListFirst(list); i; i = ListNext(i))
    out.emplace_back(static_cast<const char *>(ListItemData(i)));
  return out;
}

TEST(IpcMsgGetString, OffsetsAndTerminators) {
  // 'a' is at 24, the NUL at 26, "cd" at 27 and 28, and the size is 29. Offset 26 is therefore a
  // valid empty string, while 29 is already outside.
  Msg msg(frame({0, 1, 0, 0, 0, 0}, std::string("ab\0cd", 5)));  // "cd" has no NUL
  struct Case {
    u32 offset;
    const char *want;
  } cases[] = {{0, nullptr}, {24, "ab"}, {26, ""}, {27, nullptr}, {29, nullptr}, {500, nullptr}};
  for (const Case &c : cases) {
    const char *got = ipc_msg_get_string(msg.m, c.offset);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.offset;
    } else {
      ASSERT_NE(got, nullptr) << c.offset;
      EXPECT_STREQ(got, c.want) << c.offset;
    }
  }
}

TEST(IpcMsgGetStringList, CountsStringsAndRefusesOverruns) {
  // The explicit length 14 (4 + 4 + 6) keeps the embedded NULs and counts the last one.
  Msg msg(frame({0, 1, 0, 0, 0, 0}, std::string("one\0two\0three\0", 14)));
  EXPECT_EQ(ipc_msg_get_string_list(nullptr, 24, 1), nullptr);

  struct_list *all = ipc_msg_get_string_list(msg.m, 24, 3);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(strings_of(all), (std::vector<std::string>{"one", "two", "three"}));
  ListFree(all);

  // An offset of 0 or one at the end gives an empty list; NULL is kept for a missing message or a
  // corrupted list.
  struct_list *none = ipc_msg_get_string_list(msg.m, 0, 3);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(ListCount(none), 0u);
  ListFree(none);

  struct_list *outside = ipc_msg_get_string_list(msg.m, msg.m->size, 1);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(ListCount(outside), 0u);
  ListFree(outside);

  // One string more than the message holds, and a count no message could.
  EXPECT_EQ(ipc_msg_get_string_list(msg.m, 24, 4), nullptr);
  // Reading starts at "two", reaches the end at 38 after two strings and stops there, so the huge
  // count costs no long loop.
  EXPECT_EQ(ipc_msg_get_string_list(msg.m, 28, 0xFFFFFFFF), nullptr);

  // "one" is read, then "tw" at 28 has no NUL before the end at 30. The whole list is refused, not
  // cut short.
  Msg cut(frame({0, 1, 0, 0, 0, 0}, std::string("one\0tw", 6)));
  EXPECT_EQ(ipc_msg_get_string_list(cut.m, 24, 2), nullptr);
}

TEST(IpcMsgGetBuffer, BytesToTheEnd) {
  Msg msg(frame({0, 1, 0, 0, 0, 0}, std::string("a\0bc", 4)));
  EXPECT_EQ(ipc_msg_get_buffer(msg.m, 0), nullptr);
  EXPECT_EQ(ipc_msg_get_buffer(msg.m, 28), nullptr);
  // The size is 28, so 28 - 25 = 3 bytes are copied; the NUL among them doesn't end the block.
  buffer *b = ipc_msg_get_buffer(msg.m, 25);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(BufferData(b), BufferLength(b)), std::string("\0bc", 3));
  BufferFree(b);
}

TEST(IpcMsgLogError, WritesTheCarriedRecordOnly) {
  ipc_testing::EventCapture capture;
  IpcMessageHeader *local = ipc_local_message(IPC_MSG_LOCAL_CLOSED, 0);
  ipc_msg_log_error(local);
  ASSERT_EQ(capture.ids().size(), 1u);
  EXPECT_EQ(capture.ids()[0], 0x1410001Au);

  // No error payload, or one that points past the end: nothing is written.
  Msg plain(frame({0, 1, 0, 0, 0, 0}, "abcd"));
  // The last header word says 99, but the frame has only 24 + 4 = 28 bytes.
  Msg outside(frame({0, 1, 0, 0, 0, 99}, "abcd"));
  ipc_msg_log_error(plain.m);
  ipc_msg_log_error(outside.m);
  ipc_msg_log_error(nullptr);
  EXPECT_EQ(capture.ids().size(), 1u);

  // Releasing the local message writes an event of its own, which takes the count from 1 to 2.
  ipc_msg_release(local);
  EXPECT_EQ(capture.ids().size(), 2u);
  ipc_msg_release(nullptr);
}

}  // namespace
