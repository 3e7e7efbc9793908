// Decoding details of single replies, golden frames of a few senders, and
// the senders that send nothing or refuse their arguments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_unpack.h"
#include "ipc/ipc_value_list.h"
#include "platform/fnv.h"
#include "platform/param_list.h"

using namespace catalogue_testing;
using ipc_testing::EventCapture;
using ipc_testing::SyncPair;

namespace {

// Searches the ids EventCapture has recorded, so a test creates its EventCapture before the call
// under test.
bool has_event(u32 id) {
  const auto &ids = EventCapture::ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Matches a substring, so a test can check the decisive words of a logged text without fixing the
// wording around them.
bool has_text(const char *part) {
  for (const std::string &t : EventCapture::texts())
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Pins the byte layout. The fixed part is 36 bytes, so the first id lies at 0x24; three ids of 4
// bytes end at 48 (0x30), which is where the sender name starts, and its 4 bytes "cli" plus
// terminator bring the size to 52 (0x34).
TEST(Golden, DeleteDisklogRecordsWithThreeIds) {
  SyncPair pair;
  const u32 ids[3] = {0x11, 0x22, 0x33};
  ipc_send_delete_disklog_records(pair.client, 0x2000100, "cli", 4, 3, ids);
  pair.Flush();
  const unsigned char expected[] = {
      0x34, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x02,  // size, id, cookie, sender
      0x30, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,              // name, error, log, count
      0x24, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0,     // ids right behind the header
      'c', 'l', 'i', 0};
  EXPECT_EQ(pair.PeerRead(), bytes_of(expected, sizeof expected));
}

// Checks the order of the variable data behind the 92-byte fixed part. "F", "T" and "A" take two
// bytes with their terminators, while "1" and "2" are length-counted blocks of one byte without
// one, so the seven offsets run 92, 94, 96, 98, 99, 100, 102.
TEST(Golden, ScanRequestPayloadOrder) {
  SyncPair pair;
  sva_machine_info_t m{};
  strcpy(m.id, "I");
  m.name = const_cast<char *>("N");
  ipc_send_scan(pair.client, 0, nullptr, 0, 0, "F", "T", "A", 0, 0, 0, "1", 1, 0, "2", 1, &m, -1);
  pair.Flush();
  const std::string got = pair.PeerRead();
  // The explicit length of 12 is needed because the expected text contains zero bytes, at which
  // the plain constructor would stop.
  EXPECT_EQ(got.substr(92), std::string("F\0T\0A\0" "12" "I\0N\0", 12));
  const std::vector<u32> offsets = {word_at(got, 28), word_at(got, 32), word_at(got, 36),
                                    word_at(got, 60), word_at(got, 68), word_at(got, 84),
                                    word_at(got, 88)};
  EXPECT_EQ(offsets, (std::vector<u32>{92, 94, 96, 98, 99, 100, 102}));
}

// Runs all these senders over one pair and reads once at the end, so a single stray message from
// one of them makes the final comparison fail.
TEST(Senders, SendNothingWhereTheTableSaysSo) {
  SyncPair pair;
  ipc_send_export_settings(pair.client, kSender, kName, "n", "d", 1, -1);
  ipc_send_import_settings(pair.client, kSender, kName, 0, "n", -1);
  ipc_send_msg_47(pair.client, kSender, kName, nullptr);
  ipc_send_cloudinfo(pair.client, kSender, kName, ListNew("empty", free));
  ipc_send_suppform(pair.client, kSender, kName, 5, nullptr, -1);
  // Unlike the senders above, this one reports the refusal through its result, 7000.
  EXPECT_EQ(ipc_send_msg_62(pair.client, kSender, kName, nullptr, 0), 7000);
  pair.Flush();
  EXPECT_EQ(pair.PeerRead(), "");
}

// Word 6 holds the offset of the string block and word 7 its length. "ab" and "cde" with their
// terminators make 3 + 4 = 7 bytes, starting at 32, right behind the two words.
TEST(Senders, CloudinfoStringsBackToBack) {
  struct_list *list = ListNew("strings", free);
  ListAppend(list, strdup("ab"));
  ListAppend(list, strdup("cde"));
  SyncPair pair;
  ipc_send_cloudinfo(pair.client, kSender, kName, list);
  pair.Flush();
  const std::string got = pair.PeerRead();
  EXPECT_EQ(word_at(got, 24), 32u);
  EXPECT_EQ(word_at(got, 28), 7u);
  EXPECT_EQ(got.substr(32, 7), std::string("ab\0cde\0", 7));
}

// A guest scan goes out with message id 4, and the two hashes of the machine id travel in a
// parameter list found through the offset at byte 60. The id and name themselves are still sent as
// strings, through the offsets at bytes 84 and 88.
TEST(Senders, GuestScanCarriesTheMachineIdentifiersAsParameters) {
  sva_machine_info_t m{};
  strcpy(m.id, "0123456789abcdef0123456789abcdef0123");
  m.name = const_cast<char *>("guest");
  // The first two values are the ones passed to the hash below. The fourth is all ones, and the
  // test expects the OPT2 parameter to be left out; OPT3 is expected to be present.
  const ipc_guest_scan_context ctx{1, 2, 30, static_cast<u64>(-1), 50};
  SyncPair pair;
  ipc_send_guest_scan(pair.client, kSender, 7, "/f", "arg", 4, 0x99, 16, &m, &ctx);
  pair.Flush();
  const std::string got = pair.PeerRead();
  EXPECT_EQ(word_at(got, 4), 4u);
  EXPECT_EQ(word_at(got, 8), 4u);
  EXPECT_EQ(word_at(got, 16), 0u);  // no sender name
  EXPECT_EQ(word_at(got, 24), 7u);
  EXPECT_EQ(u64_at(got, 44), 0x99u);
  EXPECT_EQ(word_at(got, 64), 16u);
  u64 h1, h2;
  sva_machine_info_hash(reinterpret_cast<const u8 *>(m.id), 1, 2, &h1, &h2);
  // The list is read in place inside got, so got has to stay alive and unchanged while params is
  // used.
  const auto *params = reinterpret_cast<const param_list *>(got.data() + word_at(got, 60));
  const void *data;
  size_t length;
  ASSERT_EQ(ParamListGet(params, PARAM_TAG_ID_A, &data, &length), 0);
  EXPECT_EQ(u64_at(bytes_of(data, length), 0), h1);
  ASSERT_EQ(ParamListGet(params, PARAM_TAG_ID_B, &data, &length), 0);
  EXPECT_EQ(u64_at(bytes_of(data, length), 0), h2);
  EXPECT_FALSE(ParamListHas(params, PARAM_TAG_OPT2));
  EXPECT_TRUE(ParamListHas(params, PARAM_TAG_OPT3));
  EXPECT_STREQ(got.data() + word_at(got, 84), m.id);
  EXPECT_STREQ(got.data() + word_at(got, 88), "guest");
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run and
// the parent's pair remains usable. The empty pattern accepts whatever the dying process prints.
TEST(SendersDeathTest, CallerErrorsAbortBeforeSending) {
  SyncPair pair;
  EXPECT_DEATH(ipc_send_quar(pair.client, kSender, kName, IPC_QUAR_FLAG_ADD, 0, nullptr, nullptr,
                             nullptr, nullptr, -1),
               "");
  // The value 1 << 32 is the smallest that no longer fits in 32 bits.
  EXPECT_DEATH(ipc_send_running_processes(pair.client, kSender, kName, "t", u64{1} << 32, 0), "");
}

// Feeds out-of-range codes first and accepted ones second into the same record, so the second half
// also shows that each call overwrites what the previous one left there.
TEST(ScanReply, CodesAreMappedAndOutOfRangeValuesFallBack) {
  std::vector<u32> w = words(4, 76);
  w[6] = 7;
  w[7] = 250;
  w[8] = 202;
  w[10] = 2;
  ipc_scan_reply r;
  // Word 6 is 7, which is not accepted as a result, and 1 is returned in its place. 250 and 202
  // both become 500, and the 2 in word 10 becomes 0.
  EXPECT_EQ(ipc_unpack_scan_reply(message(frame(w)), &r, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(r.status1, 500u);
  EXPECT_EQ(r.status2, 500u);
  EXPECT_EQ(r.w10, 0u);

  w[2] = 66;
  w[6] = 3;
  w[7] = 203;
  w[8] = 201;
  w[10] = 9;
  w[11] = 1;
  w[12] = 2;
  // Offsets count from the start of the message. The 56-byte block fills 76 to 131, "DAT" is the 3
  // bytes at 132, and the text starts at 135. Word 18 points at 132 again, so the rest overlaps
  // both and holds "DATtxt" with its terminator, 7 bytes.
  w[14] = 76;
  w[15] = 76 + 56;
  w[16] = 3;
  w[17] = 76 + 59;
  w[18] = 76 + 56;
  u64 block[7] = {1, 2, 3, 4, 5, 6, 7};
  buffer *data = BufferNew(0), *text = BufferNew(0), *rest = nullptr;
  // The text already in the buffer must survive: the unpacker appends the data and does not
  // replace the contents.
  BufferAppendString(data, ">");
  EXPECT_EQ(ipc_unpack_scan_reply(message(frame(w, bytes_of(block, 56) + "DATtxt" + '\0')), &r,
                                  data, text, &rest),
            3);
  EXPECT_EQ(r.status1, 203u);
  EXPECT_EQ(r.status2, 201u);
  EXPECT_EQ(r.w10, 9u);
  EXPECT_EQ(r.cookie, 66u);
  // Words 11 and 12 form one 64-bit value with the low half first: 1 and 2 give 0x200000001.
  EXPECT_EQ(r.w11, 0x200000001u);
  EXPECT_EQ(r.block[6], 7u);
  EXPECT_STREQ(BufferCStr(data), ">DAT");
  EXPECT_STREQ(BufferCStr(text), "txt");
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(BufferLength(rest), 7u);
  BufferFree(data);
  BufferFree(text);
  BufferFree(rest);

  // The block needs all 56 bytes.
  w[14] = 77;
  w[15] = w[16] = w[17] = w[18] = 0;
  EXPECT_EQ(ipc_unpack_scan_reply(message(frame(w, bytes_of(block, 56))), &r, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(r.block[0], 0u);
}

// The message is 72 bytes where the accepted replies above have 76. A refused reply gives status2
// 100, which tells it apart from the 500 used for an unknown code.
TEST(ScanReply, RefusedReplyIsReported) {
  EventCapture events;
  ipc_scan_reply r;
  EXPECT_EQ(ipc_unpack_scan_reply(message(frame(words(4, 72))), &r, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(r.w10, 1u);
  EXPECT_EQ(r.status1, 500u);
  EXPECT_EQ(r.status2, 100u);
  EXPECT_TRUE(has_event(0x151000C4));
}

// The result is true on failure. With code 3 the call returns false and hands over the bytes
// behind word 6 as rest; with 0x1000 the payload is an error text, which is logged, and code is
// set to 0.
TEST(QuarReply, SuccessFailureTextAndUnknownError) {
  EventCapture events;
  std::vector<u32> w = words(2, 28);
  w[6] = 3;
  u32 code = 0;
  buffer *rest = nullptr;
  EXPECT_FALSE(ipc_unpack_quar_reply(message(frame(w, "xyz")), &code, &rest));
  EXPECT_EQ(code, 3u);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(BufferLength(rest), 3u);
  BufferFree(rest);

  w[6] = 0x1000;
  EXPECT_TRUE(ipc_unpack_quar_reply(message(frame(w, str0("disk full"))), &code, &rest));
  EXPECT_EQ(code, 0u);
  // rest still held the pointer freed above, so this checks that the unpacker clears the output on
  // failure and leaves no dangling pointer.
  EXPECT_EQ(rest, nullptr);
  EXPECT_TRUE(has_text("disk full"));
  // Without a payload there is no error text to log, and the message falls back to "Unknown
  // error".
  EXPECT_TRUE(ipc_unpack_quar_reply(message(frame(w)), &code, &rest));
  EXPECT_TRUE(has_text("Unknown error"));
  EXPECT_TRUE(has_event(0x151000BC));
}

// The handle is 64 bits wide over words 6 and 7. Setting the high word alone gives 1 << 32, which
// must count as valid although its low half is zero.
TEST(SessionBegin, ZeroHandleIsAFailure) {
  EventCapture events;
  std::vector<u32> w = words(12, 32);
  EXPECT_EQ(ipc_unpack_session_begin(message(frame(w))), 0u);
  EXPECT_TRUE(has_text("parsing MSGTYPE_SESSIONBEGIN"));
  w[7] = 1;
  EXPECT_EQ(ipc_unpack_session_begin(message(frame(w))), u64{1} << 32);
}

// The block is taken when word 8 equals sizeof(stats_block) and that many bytes are present. The
// first call lacks the last byte, and the second carries a complete block that is one byte too
// long; both are refused.
TEST(StatsAll, OnlyAWholeBlockOfTheStatedLengthIsTaken) {
  auto received = std::make_unique<stats_block>();
  memset(received.get(), 0, sizeof *received);
  received->section[1].count_a = 42;
  strcpy(received->section[1].name, "second");
  std::vector<u32> w = words(16, 36);
  w[6] = 5;
  w[7] = 36;
  w[8] = sizeof(stats_block);
  const std::string block = bytes_of(received.get(), sizeof *received);

  auto mine = std::make_unique<stats_block>();
  // The 0x5A filling makes a partial write visible: after a refusal count_a must still read as
  // eight bytes of 0x5A.
  memset(mine.get(), 0x5A, sizeof *mine);
  EXPECT_EQ(ipc_unpack_stats_all(message(frame(w, block.substr(0, block.size() - 1))), mine.get()), -1);
  EXPECT_EQ(mine->section[1].count_a, 0x5A5A5A5A5A5A5A5Au);
  w[8] += 1;
  EXPECT_EQ(ipc_unpack_stats_all(message(frame(w, block + 'x')), mine.get()), -1);
  EXPECT_EQ(mine->section[1].count_a, 0x5A5A5A5A5A5A5A5Au);
  w[8] -= 1;
  EXPECT_EQ(ipc_unpack_stats_all(message(frame(w, block)), mine.get()), 0);
  EXPECT_EQ(mine->section[1].count_a, 42u);
  EXPECT_STREQ(mine->section[1].name, "second");
}

// The name "a" takes bytes 40 and 41, so the block starts at 42 and its 9 bytes end at 51. A
// stated length of 100 runs past that end: the pointer is still handed out, but the length becomes
// 0.
TEST(ImportSettings, BlockLengthBeyondTheMessageIsZero) {
  std::vector<u32> w = words(26, 40);
  w[6] = 40;
  w[7] = 1;
  w[8] = 42;
  w[9] = 100;
  IpcMessageHeader *msg = message(frame(w, str0("a") + "blockdata"));
  const char *name = nullptr;
  const u8 *block = nullptr;
  u32 length = 7;
  EXPECT_EQ(ipc_unpack_import_settings(msg, &name, &block, &length), 1);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(reinterpret_cast<const char *>(block), reinterpret_cast<const char *>(msg) + 42);
  EXPECT_EQ(length, 0u);
  // 40 + 11 = 51 covers the two name bytes and the nine block bytes, so a length of 9 ends exactly
  // at the message end and is accepted.
  msg->size = 40 + 11;
  reinterpret_cast<u32 *>(msg)[9] = 9;
  EXPECT_EQ(ipc_unpack_import_settings(msg, &name, &block, &length), 1);
  EXPECT_EQ(length, 9u);
  free(msg);
}

// The request number 12 travels in the header's sender value. The outputs of the second call start
// out filled by the first, so the checks show that a failure overwrites all four of them.
TEST(SvaResponse, RoundTripAndFailureOutputs) {
  SyncPair pair;
  ipc_send_sva_response(pair.client, kSender, 12, 3, 0x500000004, "done");
  pair.Flush();
  IpcMessageHeader *msg = message(pair.PeerRead());
  u32 request = 0, status = 0;
  u64 value = 0;
  const char *text = nullptr;
  EXPECT_EQ(ipc_unpack_sva_response(msg, &request, &status, &value, &text), 1);
  EXPECT_EQ(request, 12u);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(value, 0x500000004u);
  EXPECT_STREQ(text, "done");
  // An id other than that of the response makes the same, otherwise intact message fail.
  msg->id = 107;
  EXPECT_EQ(ipc_unpack_sva_response(msg, &request, &status, &value, &text), 0);
  EXPECT_EQ(request, 0u);
  EXPECT_EQ(status, 5000u);
  EXPECT_EQ(value, ~u64{0});
  EXPECT_EQ(text, nullptr);
  free(msg);
}

// Bit 0 means privileged, and authenticated needs bits 0 and 1 together. Level 2 therefore gives
// neither, and level 7 gives both because the higher bit is ignored.
TEST(AccessLevel, PrivilegeAndAuthenticationBits) {
  struct Case {
    u32 level;
    bool privileged, authenticated;
  };
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, false},
                       Case{3, true, true}, Case{7, true, true}}) {
    std::vector<u32> w = words(116, 28);
    w[2] = 8;
    w[6] = c.level;
    u32 handle = 0;
    // Starting from the opposite of the expected values makes the test fail if the unpacker leaves
    // an output unwritten.
    bool privileged = !c.privileged, authenticated = !c.authenticated;
    EXPECT_TRUE(ipc_unpack_access_level(message(frame(w)), &handle, &privileged, &authenticated));
    EXPECT_EQ(handle, 8u);
    EXPECT_EQ(privileged, c.privileged) << c.level;
    EXPECT_EQ(authenticated, c.authenticated) << c.level;
  }
}

// Word 7 is the offset of a serialized value list, a format string followed by its arguments, so
// "n=%d" and 5 come out as "n=5". Offset 0 means there is no list and yields a null text.
TEST(ResultText, TypedValueListIsFormatted) {
  std::vector<u32> w = words(55, 36);
  w[6] = 2;
  w[7] = 36;
  IpcValue fmt, n;
  buffer *list = ipc_values_serialize2(*ipc_value_init_string_a(&fmt, "n=%d"), *ipc_value_init_i32(&n, 5));
  // The list is binary and may contain zero bytes, so it is copied by length and not as a C
  // string.
  IpcMessageHeader *msg = message(frame(w, std::string(BufferData(list), BufferLength(list))));
  BufferFree(list);
  u32 w6 = 0;
  char *text = ipc_unpack_result_text(msg, &w6, nullptr);
  EXPECT_STREQ(text, "n=5");
  EXPECT_EQ(w6, 2u);
  free(text);
  reinterpret_cast<u32 *>(msg)[7] = 0;
  EXPECT_EQ(ipc_unpack_result_text(msg, &w6, nullptr), nullptr);
  free(msg);
}

}  // namespace

namespace {

// The first 32 passed to ipc_put_string_field is where the payload will start, so that the offset
// stored in word 6 counts from the start of the message; the value goes into word 7.
TEST(StringField, TravelsAsTwoWordsAndIsCopied) {
  buffer *payload = BufferNew(0);
  ipc_string_field field;
  ipc_string_field_init(&field, "text", 42);
  std::vector<u32> w = words(99, 32);
  ipc_put_string_field(32, &field, &w[6], payload);
  IpcMessageHeader *msg = message(frame(w, std::string(BufferData(payload), BufferLength(payload))));
  BufferFree(payload);
  ipc_string_field got{}, copy{nullptr, 7};
  ipc_get_string_field(&reinterpret_cast<const u32 *>(msg)[6], &got, msg);
  // Freeing the message before looking at got shows that the text was copied out of it.
  free(msg);
  EXPECT_STREQ(got.text, "text");
  EXPECT_EQ(got.value, 42u);
  // Copying from null leaves the target as it was, so the value stays 7.
  ipc_string_field_copy(&copy, nullptr);
  EXPECT_EQ(copy.value, 7u);
  ipc_string_field_copy(&copy, &got);
  EXPECT_STREQ(copy.text, "text");
  EXPECT_NE(copy.text, got.text);
  // The original, the received text and its copy are three separate allocations.
  for (char *t : {field.text, got.text, copy.text}) free(t);
}

}  // namespace
