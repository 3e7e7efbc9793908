// Request-and-wait operations over a socket pair whose other end plays the
// daemon: the request that goes out, the replies skipped, and the outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/ipc_catalogue_testing.h"
#include "ipc/ipc_unpack.h"

using namespace catalogue_testing;
using ipc_testing::EventCapture;
using ipc_testing::SyncPair;

namespace {

// Each pair in set is a word number and its value. Word n sits at byte 4 * n, so {6, 1} with a
// 28-byte header fills the last word, bytes 24 to 27. A pair must stay within the header, since
// the index is not checked.
std::string reply(u32 id, u32 header, std::vector<std::pair<unsigned, u32>> set,
                  const std::string &payload = "") {
  std::vector<u32> w = words(id, header);
  for (const auto &[n, v] : set) w[n] = v;
  return frame(w, payload);
}

TEST(RequestWait, PathExcludedSkipsOtherMessages) {
  SyncPair pair;
  // Both replies are written before the request exists. They wait in the socket, so the blocking
  // call finds them at once and one thread is enough. Id 7 is dropped, and word 6 of the second
  // message is the answer.
  pair.PeerWrite(reply(7, 24, {}) + reply(85, 28, {{6, 1}}));
  bool excluded = false;
  EXPECT_EQ(ipc_is_path_excluded(pair.client, kSender, kName, "/tmp/x", &excluded), 0);
  EXPECT_TRUE(excluded);
  const std::string request = pair.PeerRead();
  EXPECT_EQ(word_at(request, 4), 85u);
  EXPECT_EQ(word_at(request, 8), 0u);
  // Word 6 of the request holds an offset from the start of the message, not the text itself.
  EXPECT_STREQ(request.data() + word_at(request, 24), "/tmp/x");
}

TEST(RequestWait, ClosedConnectionEndsTheWait) {
  EventCapture events;
  SyncPair pair;
  pair.ClosePeer();
  // Starts as true so that a failed call which wrote false would be noticed.
  bool excluded = true;
  EXPECT_EQ(ipc_is_path_excluded(pair.client, kSender, kName, "/p", &excluded), -1);
  EXPECT_TRUE(excluded);
  const auto &ids = EventCapture::ids();
  // Searches the list instead of comparing it whole, because the failed call may log other events
  // as well.
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1410001Au), ids.end());  // connection closed

  // The first pair is already closed, so the scan gets one of its own.
  SyncPair scan_pair;
  scan_pair.ClosePeer();
  ipc_scan_outputs out{500, nullptr, 1, {}};
  EXPECT_EQ(ipc_scan(scan_pair.client, kSender, kName, 1, -1, "/f", nullptr, nullptr, 0, 0, 0, &out), 1);
  // The expected values equal the starting ones, so a caller sees the same defaults after a lost
  // connection as before the call.
  EXPECT_EQ(out.w10, 1u);
  EXPECT_EQ(out.status1, 500u);
}

TEST(RequestWait, ScanTakesItsReplyAndTheRest) {
  SyncPair pair;
  // A 76-byte header has 19 words, and word 18, the last, gives the offset of the rest. The value
  // 76 places it directly behind the header.
  pair.PeerWrite(reply(4, 76, {{6, 0}, {7, 200}, {10, 4}, {18, 76}}, "rest"));
  ipc_scan_outputs out{500, nullptr, 1, {}};
  EXPECT_EQ(ipc_scan_boot_sectors(pair.client, kSender, kName, 3, "arg", 5, 6, 7, &out), 0);
  EXPECT_EQ(out.status1, 200u);
  EXPECT_EQ(out.w10, 4u);
  ASSERT_NE(out.rest, nullptr);
  EXPECT_EQ(std::string(BufferData(out.rest), BufferLength(out.rest)), "rest");
  // The buffer was made for the caller, who frees it.
  BufferFree(out.rest);
  const std::string request = pair.PeerRead();
  // Byte 24 is word 6, the request class; byte 32 is word 8, the offset of the target; byte 40 is
  // word 10.
  EXPECT_EQ(word_at(request, 24), 3u);
  EXPECT_STREQ(request.data() + word_at(request, 32), "BOOTSECTORS");
  EXPECT_EQ(word_at(request, 40), 5u);
}

TEST(RequestWait, ScanBlobFillsTheCallersBuffers) {
  SyncPair pair;
  // The data are the 2 bytes at offset 76, given by words 15 and 16. The text follows at 78 and
  // has just an offset in word 17, as its terminator ends it.
  pair.PeerWrite(reply(4, 76, {{15, 76}, {16, 2}, {17, 78}}, "ab" + str0("txt")));
  ipc_scan_outputs out{500, nullptr, 1, {}};
  buffer *data = BufferNew(0), *text = BufferNew(0);
  EXPECT_EQ(ipc_scan_blob(pair.client, kSender, kName, "n", nullptr, nullptr, "B1", 2, "B2", 2, 0, &out,
                          data, text),
            0);
  EXPECT_STREQ(BufferCStr(data), "ab");
  EXPECT_STREQ(BufferCStr(text), "txt");
  // A blob scan does not ask for the rest, so the null set above is still there.
  EXPECT_EQ(out.rest, nullptr);
  BufferFree(data);
  BufferFree(text);
  const std::string request = pair.PeerRead();
  EXPECT_EQ(word_at(request, 24), IPC_SCAN_CLASS_BLOB);
  EXPECT_EQ(word_at(request, 72), 2u);
}

TEST(RequestWait, UrlcheckRoundTripThroughTheDaemonsDecoder) {
  SyncPair pair;
  // Word 6 is the verdict; words 7 and 8 are the offset and length of the data, here 4 bytes
  // directly behind the 36-byte header.
  pair.PeerWrite(reply(61, 36, {{6, 3}, {7, 36}, {8, 4}}, "DATA"));
  const ipc_urlcheck_request request{1, "b1", 2, "blk2", 4, "http://x", 9};
  const std::string block30(30, 'z');
  u32 verdict = 0;
  buffer *data = nullptr;
  EXPECT_EQ(ipc_urlcheck(pair.client, kSender, kName, &request, 13, block30.data(), "a", nullptr, "c",
                         &verdict, &data),
            0);
  EXPECT_EQ(verdict, 3u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(BufferData(data), BufferLength(data)), "DATA");
  BufferFree(data);

  IpcMessageHeader *sent = message(pair.PeerRead());
  // The terms follow the payload order: b1 is 2 bytes, blk2 4, the text 8 and a terminator, the
  // fixed block 30, then "a" and "c" with 2 each. The null s16 adds nothing. With the header that
  // makes 121 bytes before the name.
  EXPECT_EQ(sent->size, 72u + 2 + 4 + 9 + 30 + 2 + 2 + sizeof kName);
  ipc_urlcheck_request decoded;
  u32 w13 = 0;
  const u8 *block = nullptr;
  const char *s15 = nullptr, *s16 = nullptr, *s17 = nullptr;
  EXPECT_EQ(ipc_unpack_urlcheck(sent, &decoded, &w13, &block, &s15, &s16, &s17), 0);
  EXPECT_EQ(decoded.kind, 1u);
  EXPECT_EQ(std::string(static_cast<const char *>(decoded.block1), decoded.block1_len), "b1");
  EXPECT_EQ(std::string(static_cast<const char *>(decoded.block2), decoded.block2_len), "blk2");
  EXPECT_STREQ(decoded.text, "http://x");
  EXPECT_EQ(decoded.value, 9u);
  EXPECT_EQ(w13, 13u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(block), 30), block30);
  EXPECT_STREQ(s15, "a");
  EXPECT_EQ(s16, nullptr);
  EXPECT_STREQ(s17, "c");
  // A kind the daemon does not know refuses the request instead of stopping it.
  reinterpret_cast<u32 *>(sent)[6] = 3;
  EXPECT_EQ(ipc_unpack_urlcheck(sent, &decoded, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // The same message passes when the request part is not asked for, so the bad kind does not count
  // there.
  EXPECT_EQ(ipc_unpack_urlcheck(sent, nullptr, &w13, nullptr, nullptr, nullptr, nullptr), 0);
  free(sent);

  // A short reply fails.
  SyncPair short_pair;
  // 32 bytes end before word 8, the data length, so the reply is refused although its id is right.
  short_pair.PeerWrite(reply(61, 32, {}));
  EXPECT_EQ(ipc_urlcheck(short_pair.client, kSender, kName, nullptr, 0, nullptr, nullptr, nullptr,
                         nullptr, &verdict, &data),
            -1);
}

TEST(RequestWait, SessionsTakeTheNextMessage) {
  SyncPair pair;
  u64 handle = 0x700000001;
  // Word 6 is the low half of the handle and word 7 the high half: 7 * 2^32 + 1 is the value
  // expected.
  pair.PeerWrite(reply(12, 32, {{6, 1}, {7, 7}}));
  EXPECT_EQ(ipc_session_begin(pair.client, kSender, kName, 0, 0, "a", nullptr, 0, 0, nullptr,
                              nullptr, nullptr),
            handle);

  const u64 v = 5;
  // One item is an 8-byte value followed by seven terminated strings. With "s" for each that is 8
  // + 7 * 2 = 22 bytes, the length put in word 7.
  std::string item = bytes_of(&v, 8);
  for (int i = 0; i < 7; ++i) item += str0("s");
  pair.PeerWrite(reply(13, 36, {{6, 36}, {7, static_cast<u32>(item.size())}, {8, 1}}, item));
  int items = 0;
  bool flag = false;
  // The counter travels through the user pointer, as the lambda captures nothing.
  EXPECT_EQ(ipc_session_end(pair.client, kSender, kName, 0, 0, handle,
                            [](const ipc_session_item *, void *u) { ++*static_cast<int *>(u); },
                            &items, &flag),
            0);
  EXPECT_EQ(items, 1);
  EXPECT_TRUE(flag);

  // The next message is taken whatever its id: another id fails, and the
  // record of a closed connection is logged.
  pair.PeerWrite(reply(7, 24, {}));
  EXPECT_EQ(ipc_session_begin(pair.client, kSender, kName, 0, 0, nullptr, nullptr, 0, 0, nullptr,
                              nullptr, nullptr),
            0u);
  EventCapture events;
  pair.ClosePeer();
  EXPECT_EQ(ipc_session_begin(pair.client, kSender, kName, 0, 0, nullptr, nullptr, 0, 0, nullptr,
                              nullptr, nullptr),
            0u);
  const auto &ids = EventCapture::ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x151000CEu), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1410001Au), ids.end());
}

TEST(RequestWait, QuarantineAndMsg101) {
  SyncPair pair;
  // Word 6 is the code. The message ends right behind it, so there is no rest to hand out.
  pair.PeerWrite(reply(2, 28, {{6, 4}}));
  u32 code = 0;
  buffer *rest = nullptr;
  EXPECT_FALSE(ipc_quarantine(pair.client, kSender, kName, 0, 1, "f", nullptr, nullptr, nullptr, -1,
                              &code, &rest));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(rest, nullptr);

  // Takes the quarantine request off the socket, so that the empty read below can show that
  // nothing new was sent.
  pair.PeerRead();
  // One call lacks s8 and the other has w9 zero, so each condition is shown to stop the request by
  // itself.
  EXPECT_FALSE(ipc_request_msg_101(pair.client, kSender, kName, 1, "a", nullptr, 2, 3));
  EXPECT_FALSE(ipc_request_msg_101(pair.client, kSender, kName, 1, "a", "b", 0, 3));
  // Without the flush a request still in the queue would go unnoticed by the read.
  pair.Flush();
  EXPECT_EQ(pair.PeerRead(), "");  // neither was sent
  pair.PeerWrite(reply(101, 24, {}));
  // A reply with id 101 means false here, while the reply with id 4 below means true.
  EXPECT_FALSE(ipc_request_msg_101(pair.client, kSender, kName, 1, "a", "b", 2, 3));
  pair.PeerWrite(reply(4, 24, {}));
  EXPECT_TRUE(ipc_request_msg_101(pair.client, kSender, kName, 1, "a", "b", 2, 3));
}

}  // namespace
