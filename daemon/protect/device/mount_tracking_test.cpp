// The mount table in process, its handlers called as a worker calls them:
// the empty table, reports applied only in sequence order, repeated devices
// in both tables, malformed requests, and the device index's readers
// keeping superseded tables alive until they let go.
#include "daemon/protect/device/mount_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/protect/device/mount_testutil.h"
#include "daemon/protect/mount_info.h"

namespace {

using core_requests_testing::error_reply;
using core_requests_testing::HandlerClient;
using core_requests_testing::header_of;
using core_requests_testing::message;
using core_requests_testing::word;
using core_requests_testing::words;
using mount_test::Mount;

// The table is process-wide: every report gets a later sequence number.
u64 next_sequence = 100;

// Carries both an empty text and a null one, so a round trip through the table has to cope with
// each.
const Mount kUsb{
    {"vfat", "/media/usb", "/dev/sdb1", "stick", "", nullptr}, 1, 0x10, 2, 7, makedev(8, 17)};
const Mount kRoot{{"ext4", "/", "/dev/sda1", "root", "uuid", "disk"}, 0, 0x1, 0, 0, makedev(8, 1)};
// makedev(11, 0) is above both major 8 devices, and minor 17 is above minor 1, so descending order
// reads back as kCd, kUsb, kRoot.
const Mount kCd{
    {"iso9660", "/media/cd", nullptr, "CD", nullptr, nullptr}, 2, 0x20, 2, 0, makedev(11, 0)};

// Whether the reply's event record carries text among its (UTF-16) values.
bool carries_text(const std::vector<u8> &reply, const std::string &text) {
  // Each character is followed by a zero byte, which is little-endian UTF-16 for ASCII text only.
  // The search runs over raw bytes, so it needs no knowledge of where the record keeps its values.
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  return std::string(reply.begin(), reply.end()).find(utf16) != std::string::npos;
}

// Calls the handlers directly with the test client's connection and reads what they send back
// through the same client. The tables outlive each fixture, so a test that needs known contents
// has to report them itself.
class MountTable : public ::testing::Test {
 protected:
  // Applies a report and returns the acknowledgement.
  std::vector<u8> Report(const std::vector<Mount> &mounts, u32 count, u64 sequence = 0) {
    const std::vector<u8> request = mount_test::report(mounts, count, 31);
    // A sequence of 0 means the next free number. A test that passes its own number must also move
    // next_sequence up to it, or later reports would be dropped and Receive would find no answer.
    mount_set_request(client_.con(), header_of(request), sequence ? sequence : ++next_sequence);
    return client_.Receive();
  }
  std::vector<u8> Get(u32 handle = 8) {
    const std::vector<u8> request = message({0, 46, handle, 0, 0, 0});
    mount_get_request(client_.con(), header_of(request));
    return client_.Receive();
  }

  // Drops a reader's reference to the current table: only a superseded
  // table can be let go.
  void Release(MountInfo *table) {
    // The empty report makes table a superseded one. Without it mount_info_put would answer 0 and
    // keep the reference, as it does for the current table.
    Report({}, 0);
    EXPECT_EQ(mount_info_put(table), 1);
  }

  HandlerClient client_;
};

// Relies on no report having been applied in this process, so it has to stay ahead of the tests
// that report: no later call brings back the state without a table.
TEST_F(MountTable, BeforeAnyReportThereIsNoTableAndGetIsEmpty) {
  EXPECT_EQ(mount_info_get(nullptr), nullptr);
  const std::vector<u8> reply = Get(6);
  // Nine words of four bytes: the reply is the bare header, with no entries after it.
  EXPECT_EQ(reply.size(), 36u);
  EXPECT_EQ(words(reply, 0, 9), (std::vector<u32>{36, 46, 6, 0, 0, 0, 0, 0, 0}));
}

TEST_F(MountTable, AReportIsAcknowledgedAndReadBackInDescendingOrder) {
  // The count of 7 deliberately disagrees with the three mounts, to tell word 6 (the number the
  // client sent) from word 7 (the entries in the list).
  const std::vector<u8> done = Report({kCd, kUsb, kRoot}, 7);
  EXPECT_EQ(words(done, 0, 6), (std::vector<u32>{24, 45, 31, 0, 0, 0}));
  const std::vector<u8> reply = Get();
  EXPECT_EQ(word(reply, 0), reply.size());
  EXPECT_EQ(word(reply, 6), 7u) << "the client's own count";
  EXPECT_EQ(word(reply, 7), 3u);
  EXPECT_EQ(mount_test::entries(reply),
            (std::vector<std::string>{mount_test::expected(kCd), mount_test::expected(kUsb),
                                      mount_test::expected(kRoot)}));
}

TEST_F(MountTable, AReportReachedLateIsDroppedUnansweredAndTheNewerTableStays) {
  // Raises the shared counter as well, so the reports of later tests still come after this one.
  const u64 newer = next_sequence += 10;
  Report({kUsb}, 1, newer);
  const std::vector<u8> request = mount_test::report({kRoot, kCd}, 2, 32);
  // One report is older and one repeats the applied number. Both must be dropped, so a report
  // counts only when its number is strictly greater.
  mount_set_request(client_.con(), header_of(request), newer - 1);
  mount_set_request(client_.con(), header_of(request), newer);
  client_.ExpectNothingSent(40);
  const std::vector<u8> reply = Get();
  EXPECT_EQ(word(reply, 6), 1u);
  EXPECT_EQ(mount_test::entries(reply), std::vector<std::string>{mount_test::expected(kUsb)});
}

// All three mounts share one device number. The first two also share texts 2 and 3, so the list
// keeps one of them beside "/home", while the index, keyed by device alone, keeps a single entry.
// Since an equal entry is replaced, the one read last survives in both.
TEST_F(MountTable, RepeatedDevicesKeepTheLastReadInTheIndexAndOnePerKeyInTheList) {
  // A reader walks the chain newest first: the first mount added is read last.
  Mount first = kRoot, same_key = kRoot, other_path = kRoot;
  // The media class and the file system text tell the survivor apart: 2 and "ext4" can only come
  // from first.
  first.media_class = 2;
  same_key.text[0] = "btrfs";
  same_key.media_class = 0;
  other_path.text[1] = "/home";
  other_path.media_class = 0;
  Report({first, same_key, other_path}, 3);
  const std::vector<u8> reply = Get();
  EXPECT_EQ(word(reply, 6), 3u);
  EXPECT_EQ(mount_test::entries(reply), (std::vector<std::string>{mount_test::expected(other_path),
                                                                  mount_test::expected(first)}));
  MountInfo *index = mount_info_get(nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(BtreeCount(index->Entries()), 1u);
  // The index compares nothing but the device number, so a key with its other fields zeroed is
  // enough for the lookup.
  MountEntry key{};
  key.dev = kRoot.dev;
  const auto *kept = static_cast<const MountEntry *>(BtreeFind(index->Entries(), &key, nullptr));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->media_class, 2u);
  EXPECT_STREQ(kept->text[0], "ext4");
  Release(index);
}

TEST_F(MountTable, MalformedRequestsGetTheirErrorReplies) {
  struct Case {
    const char *what;
    std::vector<u8> request;
    bool set;
    const char *reason;
  };
  std::vector<u8> short_set = message({0, 45, 9, 0, 0, 0});
  // Patches the low byte of the length word, so the message claims 23 bytes, one less than its six
  // words.
  short_set[0] = 23;
  std::vector<u8> short_get = message({0, 46, 9, 0, 0, 0});
  short_get[0] = 20;
  const Case cases[] = {
      {"SET of 23 bytes", short_set, true, "SET_CURRENT_MOUNT"},
      {"SET of another type", message({0, 46, 9, 0, 0, 0}), true, "SET_CURRENT_MOUNT"},
      {"GET of 20 bytes", short_get, false, "GET_CURRENT_MOUNT"},
      {"GET of another type", message({0, 45, 9, 0, 0, 0}), false, "GET_CURRENT_MOUNT"},
  };
  // Gives the table known contents, so the check after the loop shows that no rejected request
  // changed them.
  Report({kUsb}, 1);
  for (const Case &c : cases) {
    // A SET case gets a fresh sequence number, since a late one could be dropped unanswered and
    // Receive would have no error reply to read.
    if (c.set)
      mount_set_request(client_.con(), header_of(c.request), ++next_sequence);
    else
      mount_get_request(client_.con(), header_of(c.request));
    const std::vector<u8> reply = client_.Receive();
    EXPECT_EQ(error_reply(reply).event_id, 0x1510007Bu) << c.what;
    EXPECT_TRUE(carries_text(reply, c.reason)) << c.what;
  }
  EXPECT_EQ(mount_test::entries(Get()), std::vector<std::string>{mount_test::expected(kUsb)});
}

// A request of only the six header words is valid and means no mounts. The index is then an
// existing table with 0 entries, unlike the null before the first report.
TEST_F(MountTable, AReportWithoutEntryWordsEmptiesBothTables) {
  Report({kUsb}, 1);
  const std::vector<u8> request = message({0, 45, 9, 0, 0, 0});
  mount_set_request(client_.con(), header_of(request), ++next_sequence);
  EXPECT_EQ(word(client_.Receive(), 1), 45u);
  EXPECT_EQ(words(Get(), 6, 3), (std::vector<u32>{0, 0, 0}));
  MountInfo *index = mount_info_get(nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(BtreeCount(index->Entries()), 0u);
  // Putting the current table answers 0 and leaves the reference with the reader, which is why
  // Release can still drop it afterwards.
  EXPECT_EQ(mount_info_put(index), 0);
  Release(index);
}

TEST_F(MountTable, ReadersKeepTheCurrentTableCachedAndSupersededOnesUntilTheyLetGo) {
  Report({kUsb}, 1);
  MountInfo *cached = mount_info_get(nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(mount_info_get(cached), cached);
  EXPECT_EQ(mount_info_put(cached), 0) << "the current table stays cached";
  EXPECT_EQ(mount_info_put(nullptr), 0);
  MountInfo *reader = mount_info_get(nullptr);
  EXPECT_EQ(reader, cached);

  Report({kRoot}, 1);
  // The superseded table lives on for the reader (ASan watches this).
  EXPECT_EQ(BtreeCount(reader->Entries()), 1u);
  // The entry is still the USB stick although the current table now holds only kRoot: a new report
  // builds new tables and leaves the old ones unchanged.
  const auto *entry = static_cast<const MountEntry *>(BtreeNodeData(BtreeFirst(reader->Entries())));
  EXPECT_EQ(entry->dev, kUsb.dev);
  EXPECT_EQ(mount_info_put(reader), 1);
  // Asking with a superseded table gives the current one instead of the same pointer, which is how
  // a caching reader picks up a new report.
  MountInfo *refreshed = mount_info_get(cached);
  ASSERT_NE(refreshed, nullptr);
  EXPECT_NE(refreshed, cached);
  EXPECT_EQ(mount_info_put(refreshed), 0);
  EXPECT_EQ(mount_info_get(refreshed), refreshed);
  Release(refreshed);
}

TEST(MountOrder, DevicesCompareUnsignedThenTheTwoTexts) {
  MountEntry low{}, high{};
  low.dev = 1;
  // Only the top bit is set: a signed comparison would take this device for a negative number and
  // order it below 1.
  high.dev = static_cast<dev_t>(1) << 63;
  EXPECT_EQ(mount_dev_compare(&low, &high), -1);
  EXPECT_EQ(mount_dev_compare(&high, &low), 1);
  EXPECT_EQ(cmp_media_info(&high, &low), 1);
  char a[] = "a", b[] = "b";
  high.dev = low.dev;
  EXPECT_EQ(mount_dev_compare(&low, &high), 0);
  // text[1] and text[2] are the header's texts 2 and 3. With equal devices and equal text 2, text
  // 3 decides here; only the sign is checked for text comparisons.
  low.text[1] = a;
  high.text[1] = a;
  low.text[2] = a;
  high.text[2] = b;
  EXPECT_LT(cmp_media_info(&low, &high), 0);
  // Now text 3 is equal and text 2 alone decides.
  high.text[1] = b;
  high.text[2] = a;
  EXPECT_LT(cmp_media_info(&low, &high), 0);
  // Freeing null must be accepted; there is nothing to expect but a normal return.
  mount_entry_free(nullptr);
}

}  // namespace
