// The query of undelivered records on real store files, rendered through
// our translation module loaded by the real loader: what is collected, how
// batches become entries of the chain, and which records end up delivered.
#include "daemon/logs/disklog_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/engine_records.h"
#include "daemon/logs/scanlog_testutil.h"
#include "engine/host/engine_instance.h"
#include "engine/translate/translator.h"
#include "platform/disklog_render.h"

namespace {

struct Entry {
  u32 words[4];
  std::string text;
};

class DisklogQuery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    instance_ = disklog_test::load_product_engine(DISKLOGS_TEST_MODMAPDIR,
                                                  DISKLOGS_TEST_PRODUCT_MODULES);
    if (!instance_) return;
    saved_renderer_ = DisklogAllocInstall(nullptr);
    translator_module_attach(instance_);
  }
  static void TearDownTestSuite() {
    if (!instance_) return;
    translator_install(nullptr);
    DisklogAllocInstall(saved_renderer_);
    engine_instance_destroy(instance_);
    instance_ = nullptr;
  }
  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
  }

  std::string Path() const { return dir_.path() + "/log.dat"; }

  // Appends (kind, body, flags) records to the log file.
  void Write(const std::vector<std::tuple<u32, std::string, u32>> &records) {
    disklog_test::Store store = disklog_test::open_store(Path(), DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(store);
    for (const auto &[kind, body, flags] : records)
      ASSERT_GE(disklog_store_append(store.get(), kind, body.data(), static_cast<u32>(body.size()),
                                     0, flags | DISKLOG_APPEND_RETURN_VALUE, nullptr,
                                     DISKLOG_NEXT_VALUE),
                0);
  }

  // One query into a buffer of size bytes: the result and the entries of
  // the chain (the last one empty on success).
  int Query(u32 log_id, u32 size, std::vector<Entry> *entries, u32 *used,
            const DisklogConnections *recipients = nullptr) {
    std::vector<u8> buffer(size);
    auto *first = reinterpret_cast<disklog_query_entry *>(buffer.data());
    *first = {16, 16, 0, 0};
    disklog_query_entry *current = first;
    int rc;
    {
      disklog_test::Store store = disklog_test::open_store(Path(), DISKLOG_OPEN_WRITE);
      EXPECT_TRUE(store);
      rc = disklog_query(Path().c_str(), store.get(), log_id, &current, size - 16, used, instance_,
                         recipients);
      disklog_store_flush(store.get(), true);
    }
    entries->clear();
    for (size_t at = 0;;) {
      Entry e;
      memcpy(e.words, buffer.data() + at, 16);
      e.text.assign(reinterpret_cast<const char *>(buffer.data()) + at + 16, e.words[2]);
      entries->push_back(e);
      if (e.words[3] == 0) break;
      at += e.words[3];
    }
    return rc;
  }

  // The delivered flag of each record in file order.
  std::vector<bool> Delivered() {
    std::vector<bool> flags;
    disklog_test::Store store = disklog_test::open_store(Path(), 0);
    u8 delivered = 0;
    while (store && disklog_store_read_current(store.get(), &delivered, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr) == 0) {
      flags.push_back(delivered != 0);
      if (disklog_store_skip(store.get()) != 0) break;
    }
    return flags;
  }

  disklog_test::TempDir dir_;
  static _t_zorvs_scanner_ *instance_;
  static disklog_alloc_fn saved_renderer_;
};
_t_zorvs_scanner_ *DisklogQuery::instance_ = nullptr;
disklog_alloc_fn DisklogQuery::saved_renderer_ = nullptr;

constexpr u32 kEvent = 0x10002;
constexpr u32 kDelivered = DISKLOG_RECORD_DELIVERED;

TEST_F(DisklogQuery, UndeliveredRecordsGoOnceInOneBatch) {
  Write({{kEvent, "a", kDelivered}, {kEvent, "b", 0}, {kEvent, "c", 0}});
  std::vector<Entry> entries;
  u32 used = 0;
  ASSERT_EQ(Query(2, 4096, &entries, &used), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text,
            std::string("type 2 record 1 kind 0x10002: 1 bytes\n"
                        "type 2 record 2 kind 0x10002: 1 bytes\n",
                        76) +
                '\0');
  EXPECT_EQ(entries[0].words[3], 16 + entries[0].words[2]);
  EXPECT_EQ((std::vector<u32>(entries[1].words, entries[1].words + 4)),
            (std::vector<u32>{16, 16, 0, 0}));
  EXPECT_EQ(used, entries[0].words[2] + 16);
  EXPECT_EQ(Delivered(), (std::vector<bool>{true, true, true}));
  // Nothing is left for the next query.
  ASSERT_EQ(Query(2, 4096, &entries, &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(DisklogQuery, AScanLogSendsItsFirstRecordAloneAsItsHeader) {
  std::vector<Entry> entries;
  u32 used = 0;
  Write({});
  ASSERT_EQ(Query(3, 4096, &entries, &used), 0);
  ASSERT_EQ(entries.size(), 2u) << "an empty scan log still gives one text";
  EXPECT_EQ(entries[0].text, std::string("type 13: no records\n") + '\0');

  unlink(Path().c_str());
  const std::string start = scanlog_test::start_document(scanlog_test::ScanLog());
  const std::string threat = scanlog_test::threat_record(1, "/srv/x", "1042", "T");
  Write({{0x10004, start, 0}, {0x10001, threat, 0}, {0x1000C, "not for the agent", 0},
         {0x10001, threat, 0}});
  ASSERT_EQ(Query(3, 4096, &entries, &used), 0);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text.rfind("type 13 record 0 kind 0x10004", 0), 0u) << entries[0].text;
  EXPECT_EQ(entries[0].text.find("\ntype"), std::string::npos) << "alone";
  EXPECT_EQ(entries[1].text.substr(0, 30), "type 3 record 1 kind 0x10001: ");
  EXPECT_NE(entries[1].text.find("type 3 record 3 kind 0x10001: "), std::string::npos);
  EXPECT_EQ(entries[1].text.find("0x1000C"), std::string::npos);
  EXPECT_EQ(Delivered(), (std::vector<bool>{true, true, false, true}));
}

TEST_F(DisklogQuery, ABatchWithoutRoomStaysForTheNextQuery) {
  Write({{kEvent, "a", 0}, {kEvent, "b", 0}});
  std::vector<Entry> entries;
  u32 used = 0;
  // The text (77 bytes) does not fit, then fits leaving no room for the
  // next entry's header: both times nothing is marked.
  for (u32 size : {16u + 40u, 16u + 77u + 15u}) {
    EXPECT_EQ(Query(2, size, &entries, &used), DISKLOG_QUERY_FULL) << size;
    EXPECT_EQ(Delivered(), (std::vector<bool>{false, false})) << size;
  }
  EXPECT_EQ(Query(2, 4096, &entries, &used), 0);
  EXPECT_EQ(Delivered(), (std::vector<bool>{true, true}));
}

TEST_F(DisklogQuery, ADamagedRecordEndsTheQueryAfterThePendingBatch) {
  Write({{kEvent, "a", 0}, {kEvent, "b", 0}, {kEvent, "c", 0}});
  // The third record's magic is overwritten.
  std::string bytes = disklog_test::read_file(Path());
  const size_t third = bytes.size() - 37;
  bytes[third] ^= 0x5A;
  disklog_test::write_file(Path(), bytes);
  std::vector<Entry> entries;
  u32 used = 0;
  ASSERT_EQ(Query(2, 4096, &entries, &used), DISKLOG_QUERY_READ_FAILED);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_NE(entries[0].text.find("record 1 kind"), std::string::npos);
  EXPECT_EQ(entries[0].text.find("record 2 kind"), std::string::npos);
}

TEST_F(DisklogQuery, RecordsLargerThanTheReadWindowOrAcrossItsEndArriveWhole) {
  const std::vector<size_t> sizes = {700000, 1500000, 1, 900000, 3};
  std::vector<std::tuple<u32, std::string, u32>> records;
  for (size_t size : sizes) records.emplace_back(kEvent, std::string(size, 'r'), 0);
  Write(records);
  std::vector<Entry> entries;
  u32 used = 0;
  ASSERT_EQ(Query(2, 4096, &entries, &used), 0);
  // Batches end past 1 MiB of records: the texts of all entries together.
  std::string texts;
  for (const Entry &e : entries) texts += e.text.substr(0, e.text.find('\0'));
  std::string expected;
  for (size_t i = 0; i < sizes.size(); i++)
    expected += "type 2 record " + std::to_string(i) + " kind 0x10002: " +
                std::to_string(sizes[i]) + " bytes\n";
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(Delivered(), std::vector<bool>(sizes.size(), true));

  // A damaged record far past the first window still ends the query after
  // the records before it were handed over.
  unlink(Path().c_str());
  Write(records);
  std::string bytes = disklog_test::read_file(Path());
  bytes[bytes.size() - 36 - 3] ^= 0x5A;
  disklog_test::write_file(Path(), bytes);
  ASSERT_EQ(Query(2, 4096, &entries, &used), DISKLOG_QUERY_READ_FAILED);
  EXPECT_EQ(Delivered(), (std::vector<bool>{true, true, true, true}));
}

// The texts of a query, NULs left out.
std::string texts_of(const std::vector<Entry> &entries) {
  std::string texts;
  for (const Entry &e : entries) texts += e.text.substr(0, e.text.find('\0'));
  return texts;
}

// The management agent's exchange: what a query hands to its connection
// counts as delivered only at its next query on that same connection.
TEST_F(DisklogQuery, TheAgentGetsAgainWhatADroppedConnectionLeftUnread) {
  disklog_delivery_reset();
  Write({{kEvent, "a", 0}, {kEvent, "bb", 0}});
  const std::string both =
      "type 2 record 0 kind 0x10002: 1 bytes\ntype 2 record 1 kind 0x10002: 2 bytes\n";
  std::vector<Entry> entries;
  u32 used = 0;
  const DisklogConnections first{7};
  ASSERT_EQ(Query(2, 4096, &entries, &used, &first), 0);
  EXPECT_EQ(texts_of(entries), both);
  EXPECT_EQ(Delivered(), (std::vector<bool>{false, false})) << "sent is not yet delivered";
  ASSERT_EQ(Query(2, 4096, &entries, &used, &first), 0);
  EXPECT_EQ(texts_of(entries), "") << "on their way to an open connection: not sent twice";

  // Connection 7 drops with the texts unread; the agent comes back as 8.
  const DisklogConnections second{8};
  EXPECT_TRUE(disklog_delivery_confirm(8, second).empty());
  ASSERT_EQ(Query(2, 4096, &entries, &used, &second), 0);
  EXPECT_EQ(texts_of(entries), both) << "the new connection receives them";

  // Its next query on 8 confirms them.
  const std::vector<DisklogPendingRecord> confirmed = disklog_delivery_confirm(8, second);
  ASSERT_EQ(confirmed.size(), 2u);
  {
    disklog_test::Store store = disklog_test::open_store(Path(), DISKLOG_OPEN_WRITE);
    for (const DisklogPendingRecord &record : confirmed) {
      EXPECT_EQ(record.path, Path());
      EXPECT_EQ(disklog_store_mark_delivered(store.get(), record.id, record.offset), 0);
    }
  }
  EXPECT_EQ(Delivered(), (std::vector<bool>{true, true}));
  ASSERT_EQ(Query(2, 4096, &entries, &used, &second), 0);
  EXPECT_EQ(texts_of(entries), "");
}

// The ledger on its own: who confirms, who keeps entries waiting, what a
// closed connection leaves to be sent again.
TEST(DisklogDelivery, OnlyTheConnectionARecordWentToConfirmsIt) {
  const struct {
    DisklogConnections sent_to;
    u32 querying;
    DisklogConnections open;
    bool confirmed;
    bool still_in_flight;
  } cases[] = {
      {{3}, 3, {3}, true, false},
      {{3, 4}, 4, {3, 4}, true, false},
      {{3}, 4, {3, 4}, false, true},   // another connection: 3 may still read it
      {{3}, 4, {4}, false, false},     // 3 closed: sent again
      {{}, 3, {3}, false, false},      // nobody to send to: never waits
  };
  for (const auto &c : cases) {
    disklog_delivery_reset();
    disklog_delivery_sent("/logs/a.dat", 5, 560, c.sent_to);
    const auto confirmed = disklog_delivery_confirm(c.querying, c.open);
    EXPECT_EQ(confirmed.size(), c.confirmed ? 1u : 0u) << c.querying;
    if (c.confirmed) {
      EXPECT_EQ(confirmed[0].path, "/logs/a.dat");
      EXPECT_EQ(confirmed[0].id, 5u);
      EXPECT_EQ(confirmed[0].offset, 560u);
    }
    EXPECT_EQ(disklog_delivery_in_flight("/logs/a.dat", 5, c.open), c.still_in_flight)
        << c.querying;
  }
  disklog_delivery_reset();
}

TEST_F(DisklogQuery, WithoutAStoreOrPath) {
  disklog_query_entry first{16, 16, 0, 0};
  disklog_query_entry *current = &first;
  u32 used = 7;
  EXPECT_EQ(disklog_query(nullptr, nullptr, 2, &current, 100, &used, instance_),
            DISKLOG_QUERY_MISSING);
  EXPECT_EQ(used, 0u);
}

}  // namespace
