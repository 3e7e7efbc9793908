// Tests of the synchronised temporary stream: readers in other threads wait
// for the writer's published length, fail when it gives up, and every
// waiting reader is released before the writer's event group goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "transport/streams/stream_test_util.h"
#include "transport/streams/sync_wait.h"
#include "transport/streams/temp_stream.h"

namespace {

using namespace stream_test;

// STREAM_MODE_SYNC is what makes Init set up the counter and event group, or take them from the
// options.
constexpr u32 kWriter = STREAM_MODE_WRITE | STREAM_MODE_SYNC;
constexpr u32 kReader = STREAM_MODE_READ | STREAM_MODE_SYNC;

// A writer with an expected length and the name and options it hands out.
struct Handout {
  // The options hold raw pointers to this writer's counter and event group, so a Handout has to
  // outlive the waits of its readers or be destroyed through the retiring path.
  CSynchronizedTempStream writer;
  std::string name;
  param_list *options = nullptr;

  explicit Handout(u64 expected) {
    EXPECT_EQ(STREAM_OK, writer.Init(nullptr, nullptr, kWriter));
    // One record: an 8-byte header of tag and length, then the 8-byte value, 16 bytes together.
    u32 header[2] = {STREAM_META_EXPECTED_LENGTH, 8};
    u8 meta[16];
    memcpy(meta, header, 8);
    memcpy(meta + 8, &expected, 8);
    EXPECT_EQ(STREAM_OK, writer.SetMetadata(meta, sizeof meta));
    char *n = nullptr;
    param_list *o = nullptr;
    // Must follow SetMetadata, because GetName copies the expected length into the record that
    // readers receive.
    EXPECT_EQ(1, writer.GetName(&n, &o));
    name = n ? n : "";
    // GetName lends the writer's own list, which a later GetName call replaces, so the readers get
    // a separate copy.
    options = stream_options_copy(o);
  }
  ~Handout() { free(options); }

  // Takes the group from the handed-out record, the same place a reader finds it. The zeroed
  // record yields null when the option is absent.
  qor_event_group *group() const {
    const void *data = nullptr;
    size_t size = 0;
    StreamSyncRecord record{};
    if (ParamListGet(options, STREAM_OPT_SYNC, &data, &size) == 0)
      memcpy(&record, data, std::min(size, sizeof record));
    return record.group;
  }

  // Returns once `count` reader threads wait for this writer.
  void await_waiting_readers(u32 count) const {
    while (sync_waiters_waiting(group()) < count) std::this_thread::yield();
  }

  std::unique_ptr<CSynchronizedTempStream> reader() const {
    auto r = std::make_unique<CSynchronizedTempStream>(true);
    // An empty name stands for a writer that handed out none, and is passed on as null.
    EXPECT_EQ(STREAM_OK, r->Init(name.empty() ? nullptr : name.c_str(), options, kReader));
    return r;
  }
};

TEST(SyncTempStreamTest, ReaderWaitsForTheWriter) {
  Handout h(100);
  const std::string data = content(100);
  ASSERT_EQ(50, h.writer.Write(-1, data.data(), 50));
  auto reader = h.reader();
  // The size is the expected length from the sync record, not the 50 bytes written so far.
  EXPECT_EQ(100, reader->GetSize());
  EXPECT_EQ(data.substr(0, 50), read_at(*reader, 0, 50));  // published: no wait

  std::string got;
  std::thread t([&] { got = read_at(*reader, 0, 100); });
  // Without this the second write could come first, and the read would succeed without having
  // waited. The published 50 is below the wanted 100, so the thread has to block.
  h.await_waiting_readers(1);
  ASSERT_EQ(50, h.writer.Write(-1, data.data() + 50, 50));
  t.join();
  EXPECT_EQ(data, got);
  EXPECT_EQ(0u, reader->last_error);
  // The counter has reached the expected 100, so this Close does not publish the give-up value.
  EXPECT_EQ(STREAM_OK, h.writer.Close());
}

TEST(SyncTempStreamTest, WriterClosingShortFailsEveryWaitingReader) {
  Handout h(100);
  ASSERT_EQ(50, h.writer.Write(-1, content(50).data(), 50));
  std::vector<std::unique_ptr<CSynchronizedTempStream>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(h.reader());
  std::vector<i64> results(readers.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i) {
    // The index is captured by value since the loop goes on changing it; each thread then writes
    // its own result slot.
    threads.emplace_back([&, i] {
      char buf[100];
      results[i] = readers[i]->Read(0, buf, sizeof buf);
    });
  }
  h.await_waiting_readers(4);
  // Close finds 50 published of 100 expected, publishes the give-up value and wakes the four
  // readers.
  EXPECT_EQ(STREAM_OK, h.writer.Close());
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < readers.size(); ++i) {
    EXPECT_EQ(-1, results[i]) << i;
    EXPECT_EQ(static_cast<u32>(STREAM_E_WRITER_CLOSED), readers[i]->last_error) << i;
  }
}

TEST(SyncTempStreamTest, DestroyingTheWriterReleasesWaitingReaders) {
  // Held by pointer so that the test can destroy the writer while the readers still exist.
  auto h = std::make_unique<Handout>(100);
  std::vector<std::unique_ptr<CSynchronizedTempStream>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(h->reader());
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (auto &r : readers) {
    threads.emplace_back([&failed, reader = r.get()] {
      char buf[10];
      // Nothing has been written, so even 10 bytes make the reader wait. The error is checked too,
      // so that a failed wait is not taken for a writer that gave up.
      if (reader->Read(0, buf, sizeof buf) == -1 && reader->last_error == STREAM_E_WRITER_CLOSED)
        ++failed;
    });
  }
  h->await_waiting_readers(3);
  h.reset();  // closes short, wakes the readers, waits for them, destroys
  // Joined only after the reset: the writer's destructor has to release the threads by itself.
  for (auto &t : threads) t.join();
  EXPECT_EQ(3, failed.load());
}

TEST(SyncTempStreamTest, NoWaitFailsAtOnce) {
  Handout h(100);
  ASSERT_EQ(50, h.writer.Write(-1, content(50).data(), 50));
  auto reader = h.reader();
  // Tag, length 4 and the value 1, which turns waiting off for this reader alone.
  const u32 meta[3] = {STREAM_META_NO_WAIT, 4, 1};
  ASSERT_EQ(STREAM_OK, reader->SetMetadata(meta, sizeof meta));
  char buf[100];
  EXPECT_EQ(-1, reader->Read(0, buf, 100));
  EXPECT_EQ(static_cast<u32>(STREAM_E_NOT_WRITTEN_YET), reader->last_error);
  // The end of this range, 50, is already published, so no wait is needed and no-wait does not
  // matter. Read also clears last_error when it starts.
  EXPECT_EQ(50, reader->Read(0, buf, 50));
  EXPECT_EQ(0u, reader->last_error);
}

TEST(SyncTempStreamTest, ReadersFollowAWriterThatSpillsIntoItsFile) {
  // 1348576 bytes in all, which arrive as 26 writes of 50000 and one of 48576.
  const size_t total = 0x100000 + 300000;
  const std::string data = content(total, 5);
  Handout h(total);
  ASSERT_FALSE(h.name.empty());  // the backing file exists before the handout
  std::vector<std::unique_ptr<CSynchronizedTempStream>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(h.reader());
  std::vector<std::string> got(readers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] {
      // 7777 does not divide 50000, so reads straddle the ends of writes and have to wait in the
      // middle of a piece.
      char buf[7777];
      i64 n;
      while ((n = readers[i]->Read(-1, buf, sizeof buf)) > 0) got[i].append(buf, n);
    });
  }
  for (size_t at = 0; at < total; at += 50000)
    ASSERT_GT(h.writer.Write(-1, data.data() + at, std::min<size_t>(50000, total - at)), 0);
  // The readers finish before the writer closes: the wait is capped at the expected size, so a
  // read at the end returns instead of blocking.
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < readers.size(); ++i) EXPECT_TRUE(got[i] == data) << i;
  EXPECT_EQ(STREAM_OK, h.writer.Close());
}

TEST(SyncTempStreamTest, MalformedRecordsAndUnsynchronisedStreams) {
  param_list list[8];
  ParamListInit(list, sizeof list);
  StreamSyncRecord record{32, 0, nullptr, nullptr, 0};
  ParamListAdd(list, sizeof list, STREAM_OPT_SYNC, &record, sizeof record);
  CSynchronizedTempStream no_counter(true);
  // The record is long enough, but its null counter is refused because a reader would have nothing
  // to watch.
  EXPECT_EQ(STREAM_E_INVALID_ARG, no_counter.Init(nullptr, list, 0));
  ParamListInit(list, sizeof list);
  // Stores only 16 bytes of the record, below the 24 that Init requires.
  ParamListAdd(list, sizeof list, STREAM_OPT_SYNC, &record, 16);
  CSynchronizedTempStream short_record(true);
  EXPECT_EQ(STREAM_E_INVALID_ARG, short_record.Init(nullptr, list, 0));
  const u8 short_meta[12] = {0xB7, 0x36, 0x0A, 0x00, 4, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(STREAM_E_INVALID_ARG, short_record.SetMetadata(short_meta, sizeof short_meta));

  // Not synchronised: a plain temporary stream without option 17.
  CSynchronizedTempStream plain;
  // Without STREAM_MODE_SYNC or a sync option, Init returns before it creates an event group, and
  // GetName then adds no sync record.
  ASSERT_EQ(STREAM_OK, plain.Init(nullptr, nullptr, STREAM_MODE_READ | STREAM_MODE_WRITE));
  EXPECT_FALSE(plain.IsWriter());
  EXPECT_EQ(3, plain.Write(-1, "abc", 3));
  param_list *options = nullptr;
  ASSERT_EQ(1, plain.GetName(nullptr, &options));
  EXPECT_FALSE(ParamListHas(options, STREAM_OPT_SYNC));
}

}  // namespace
