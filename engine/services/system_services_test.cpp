// System services: executable memory, text conversion, time flags, module
// threads, locks shared across threads and shared libraries.
#include "engine/services/system_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/services/service_result.h"
#include "engine/services/service_test_util.h"

namespace {

using service_test::call;
using service_test::narrow;
using service_test::text;
using service_test::utf16;

// Reads the mapping length that the allocator keeps 32 bytes in front of the block, so it must run
// before the block is freed.
u64 mapping_length(void *block) {
  u64 length;
  memcpy(&length, static_cast<char *>(block) - 32, sizeof length);
  return length;
}

TEST(SystemServices, CodeMemoryIsRoundedToPagesAndRuns) {
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  struct Case {
    u64 size;
    u64 length;
  };
  // The 32 bytes in front of the block count towards the pages. With 4096-byte pages, 4064 + 32
  // fills one page exactly, while 4065 + 32 = 4097 needs two. A size of 0 still takes a page.
  for (const Case &c : {Case{0, page}, Case{page - 32, page}, Case{page - 31, 2 * page}}) {
    void *block = nullptr;
    ASSERT_EQ(call(1, c.size, 0, &block), SVC_OK) << c.size;
    EXPECT_EQ(mapping_length(block), c.length) << c.size;
    EXPECT_EQ(call(2, block), SVC_OK);
  }
  void *none = nullptr;
  // Adding 32 to this size would wrap past 64 bits to 23, so the request has to be refused rather
  // than become a tiny mapping.
  EXPECT_EQ(call(1, ~u64{0} - 8, 1, &none), SVC_NO_MEMORY);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(call(1, 16, 1, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(2, nullptr), SVC_INVALID_ARG);

  // mov eax, 42; ret
  const u8 code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  void *block = nullptr;
  ASSERT_EQ(call(1, sizeof code, 1, &block), SVC_OK);
  memcpy(block, code, sizeof code);
  // The block is written and then called with no protection change between, so it must be writable
  // and executable at once.
  auto *function = reinterpret_cast<int (*)()>(block);
  EXPECT_EQ(function(), 42);
  EXPECT_EQ(call(2, block), SVC_OK);
}

TEST(SystemServices, HeapBlocksAreAllocatedGrownAndFreed) {
  void *block = nullptr;
  ASSERT_EQ(call(100, 16, &block), SVC_OK);
  memcpy(block, "0123456789abcdef", 16);
  void *grown = nullptr;
  ASSERT_EQ(call(102, block, 4096, &grown), SVC_OK);
  EXPECT_EQ(memcmp(grown, "0123456789abcdef", 16), 0);
  // The null out is refused before the block is touched, so grown is still valid and is freed on
  // the next line.
  EXPECT_EQ(call(102, grown, 8, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(101, grown), SVC_OK);
  // Freeing null is accepted here, unlike service 2 for code memory, which refuses it.
  EXPECT_EQ(call(101, nullptr), SVC_OK);
}

TEST(SystemServices, MultiByteToWideFollowsItsSizeAndCodePageRules) {
  u64 written = 0;
  u16 out[16] = {};
  // A length of -1 means the whole text with its terminator, and a buffer of 0 units only asks for
  // the size: 3 characters + 1 = 4.
  EXPECT_EQ(call(600, "abc", -1, out, 0, 0, &written), SVC_OK);
  EXPECT_EQ(written, 4u);
  // A source longer than the buffer converts nothing.
  EXPECT_EQ(call(600, "abcdef", -1, out, 3, 0, &written), SVC_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(call(600, "\xC3\xA9t\xC3\xA9", -1, out, 16, 65001, &written), SVC_OK);
  // Six bytes go in, counting the terminator, and four units come out, because each two-byte
  // sequence becomes one unit.
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(out[0], 0xE9);
  EXPECT_EQ(out[1], 't');
  EXPECT_EQ(out[3], 0);
  // Pages 1 and 437 both select CP437, where byte 0x82 is U+00E9. The explicit length of 1 leaves
  // out the terminator, so one unit is written.
  for (u32 oem : {1u, 437u}) {
    EXPECT_EQ(call(600, "\x82", 1, out, 16, oem, &written), SVC_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(out[0], 0xE9);
  }
  // Page 1252 is not in encoding_of, so it is refused before the converter sees it.
  EXPECT_EQ(call(600, "abc", -1, out, 16, 1252, &written), SVC_INVALID_ARG);
  EXPECT_EQ(call(600, nullptr, -1, out, 16, 0, &written), SVC_INVALID_ARG);
}

TEST(SystemServices, WideToMultiByteFollowsItsSizeAndCodePageRules) {
  const u16 src[] = {0xE9, 't', 0};
  u64 written = 0;
  EXPECT_EQ(call(601, src, -1, nullptr, 0, 65001, &written), SVC_OK);
  // The bound is 2 units * MB_CUR_MAX + 32, which depends on the locale but is never below 34, so
  // the test checks only a minimum.
  EXPECT_GE(written, 4u);  // an upper bound
  char out[16] = {};
  EXPECT_EQ(call(601, src, -1, out, sizeof out, 65001, &written), SVC_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_STREQ(out, "\xC3\xA9t");
  EXPECT_EQ(call(601, src, -1, out, sizeof out, 437, &written), SVC_OK);
  // CP437 uses one byte per character, so the same text takes 3 bytes with its terminator where
  // UTF-8 took 4.
  EXPECT_EQ(written, 3u);
  EXPECT_STREQ(out, "\x82t");
  // More source units than the buffer has bytes converts nothing.
  EXPECT_EQ(call(601, src, -1, out, 2, 65001, &written), SVC_OK);
  // The check compares units with bytes: 3 units with the terminator against 2 bytes.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(call(601, src, -1, out, sizeof out, 2, &written), SVC_INVALID_ARG);
}

TEST(SystemServices, CaseAndComparison) {
  struct Case {
    u32 id, ch;
    i32 expected;
  };
  // Services 602 and 604 lower, 603 and 605 raise. Only ASCII letters change, so 0xE4 and 0x430
  // come back as they went in.
  const Case cases[] = {{602, 'A', 'a'}, {602, 'z', 'z'}, {603, 'a', 'A'}, {603, 0xE4, 0xE4},
                        {604, 'M', 'm'}, {605, 'm', 'M'}, {605, 0x430, 0x430}};
  for (const Case &c : cases) {
    i32 out = 0;
    EXPECT_EQ(call(c.id, c.ch, &out, 0), SVC_OK);
    EXPECT_EQ(out, c.expected) << c.id << " " << c.ch;
    // A missing output gives all ones here, not the SVC_INVALID_ARG of the other text services.
    EXPECT_EQ(call(c.id, c.ch, nullptr, 0), 0xFFFFFFFFu);
  }
  i32 order = 1;
  EXPECT_EQ(call(606, "HeLLo", "hello", 5, 0, &order), SVC_OK);
  EXPECT_EQ(order, 0);
  const std::u16string a = utf16("ABCx"), b = utf16("abcy");
  // A limit of 3 stops before the differing x and y; the limit of 4 below reaches them and orders
  // x first.
  EXPECT_EQ(call(607, text(a), text(b), 3, &order), SVC_OK);
  EXPECT_EQ(order, 0);
  EXPECT_EQ(call(607, text(a), text(b), 4, &order), SVC_OK);
  EXPECT_LT(order, 0);
}

// Pins the time zone for a test and puts the old one back, so that later tests in the process see
// the zone they started with.
class TimeZone : public testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // The text is copied because setenv may invalidate what getenv returned. had_tz_ keeps an
    // unset TZ apart from an empty one.
    if (tz) saved_ = tz;
    setenv("TZ", "XST-5", 1);  // five hours east of UTC, no summer time
    // The C library caches the zone, so it must be told to read TZ again after each change.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

// Flag 1 means local time to services 2003 and 2010 but UTC to 2013, 2014 and 2310. At 22:00 UTC
// the local clock, five hours ahead, shows 03:00 on the next day, so a swapped flag changes both
// hour and date.
TEST_F(TimeZone, SplitAndFormatFlagsHaveOppositeSenses) {
  const u64 t = 86400 * 365 + 3600 * 22;  // 1971-01-01 22:00:00 UTC
  qor_tm local{}, utc{};
  EXPECT_EQ(call(2003, t, 1, &local), SVC_OK);
  EXPECT_EQ(call(2003, t, 0, &utc), SVC_OK);
  EXPECT_EQ(utc.tm_hour, 22);
  EXPECT_EQ(local.tm_hour, 3);
  EXPECT_EQ(local.tm_mday, 2);

  u16 out[32];
  EXPECT_EQ(call(2013, t, 0, out, 32), SVC_OK);
  // Day and month are padded with a space, not a zero.
  EXPECT_EQ(narrow(out), " 2. 1.1971");
  EXPECT_EQ(call(2013, t, 1, out, 32), SVC_OK);
  EXPECT_EQ(narrow(out), " 1. 1.1971");
  EXPECT_EQ(call(2014, t, 0, out, 32), SVC_OK);
  EXPECT_EQ(narrow(out), "03:00:00");
  EXPECT_EQ(call(2014, t, 1, out, 32), SVC_OK);
  EXPECT_EQ(narrow(out), "22:00:00");

  i64 back = 0;
  // Composing with the flag used for splitting must give back the same second; local time 03:00 on
  // the 2nd returns to 22:00 UTC on the 1st.
  EXPECT_EQ(call(2010, &local, 1, &back), SVC_OK);
  EXPECT_EQ(back, static_cast<i64>(t));
  EXPECT_EQ(call(2010, &utc, 0, &back), SVC_OK);
  EXPECT_EQ(back, static_cast<i64>(t));

  char text_buf[32];
  EXPECT_EQ(call(2310, t, 1, text_buf, sizeof text_buf, "%H:%M"), SVC_OK);
  EXPECT_STREQ(text_buf, "22:00");
  EXPECT_EQ(call(2310, t, 0, nullptr, 0, "%H"), SVC_OK);
}

TEST(SystemServices, InformationServices) {
  u64 version = 0;
  EXPECT_EQ(call(2023, &version), SVC_OK);
  EXPECT_EQ(version, kHostApiVersion);
  i32 pid = 0;
  EXPECT_EQ(call(2040, &pid), SVC_OK);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(call(2062, 256), SVC_OK);
  EXPECT_EQ(call(2062, 257), SVC_OK);
  EXPECT_EQ(call(2062, 258), SVC_NOT_SUPPORTED);
  u64 a = 0, b = 0, elapsed = 0;
  EXPECT_EQ(call(2045, &a), SVC_OK);
  EXPECT_EQ(call(2045, &b), SVC_OK);
  // The start passed is the later reading, so a plain subtraction could wrap to a huge number; the
  // service must give 0.
  EXPECT_EQ(call(2046, b, a, &elapsed), SVC_OK);
  EXPECT_EQ(elapsed, 0u);
  EXPECT_EQ(call(2036, nullptr), SVC_INVALID_ARG);
}

std::atomic<int> detached_runs{0};

// Doubling shows that both directions work: 21 has to arrive as the argument and 42 has to come
// back through the join.
__attribute__((ms_abi)) void *module_thread(void *argument) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(argument) * 2);
}

__attribute__((ms_abi)) void *module_detached_thread(void *argument) {
  // Counted before the post, so the main thread finds 1 as soon as its wait returns.
  detached_runs.fetch_add(1);
  call(2103, argument);  // SemPost
  return nullptr;
}

TEST(SystemServices, ModuleThreadsRunWithTheirArgumentAndReturnTheirValue) {
  qor_thread *thread = nullptr;
  ASSERT_EQ(call(350, module_thread, reinterpret_cast<void *>(21), &thread), SVC_OK);
  u64 id = 0;
  EXPECT_EQ(call(353, thread, &id), SVC_OK);
  EXPECT_NE(id, 0u);
  i32 exit_code = 0;
  EXPECT_EQ(call(352, thread, &exit_code), SVC_OK);
  EXPECT_EQ(exit_code, 42);

  qor_sem *done = nullptr;
  ASSERT_EQ(call(2100, 0, &done), SVC_OK);
  ASSERT_EQ(call(351, module_detached_thread, done), SVC_OK);
  // A detached thread has no handle to join, so the semaphore is the only sign that it ran.
  EXPECT_EQ(call(2101, done), SVC_OK);
  EXPECT_EQ(detached_runs.load(), 1);
  EXPECT_EQ(call(2104, done), SVC_OK);
  EXPECT_EQ(call(350, module_thread, nullptr, nullptr), SVC_INVALID_ARG);
}

// Shared by the lock test's threads.
struct Shared {
  _qor_lmutex_t_ *mutex;
  qor_cond *cond;
  qor_sem *sem;
  qor_event_group *events;
  _qor_tsd_t_ *key;
  // Written under the mutex; the main thread's condition loop waits for it to leave 0.
  int stage;
  // This and other_thread_value are written before the post on sem and read after the wait on it,
  // which orders them without the mutex.
  u32 trylock_result;
  void *other_thread_value;
};

__attribute__((ms_abi)) void *lock_peer(void *argument) {
  auto *s = static_cast<Shared *>(argument);
  // Must come before the post below, while the main thread surely still holds the mutex;
  // afterwards the result would depend on timing.
  s->trylock_result = call(2114, s->mutex);
  void *value = nullptr;
  call(2131, s->key, &value);
  s->other_thread_value = value;
  call(2103, s->sem);  // the main thread may go on
  // Blocks until the main thread's condition wait gives up its last hold, so the stage change and
  // the signal cannot come before that wait has begun.
  call(2111, s->mutex);
  s->stage = 1;
  call(2127, s->cond, 0);
  call(2112, s->mutex);
  call(2121, s->events, 1);
  return nullptr;
}

TEST(SystemServices, LocksSemaphoresEventsConditionsAndThreadDataAcrossThreads) {
  Shared s{};
  ASSERT_EQ(call(2110, &s.mutex), SVC_OK);
  ASSERT_EQ(call(2125, &s.cond), SVC_OK);
  ASSERT_EQ(call(2100, 0, &s.sem), SVC_OK);
  // Two events, numbered 0 and 1; the peer sets only number 1.
  ASSERT_EQ(call(2120, 2, &s.events), SVC_OK);
  ASSERT_EQ(call(2130, &s.key), SVC_OK);
  ASSERT_NE(s.mutex, nullptr);
  ASSERT_NE(s.events, nullptr);
  int mine = 0;
  // Set on this thread only: the peer must read null under the same key, and this thread must
  // still read &mine at the end.
  EXPECT_EQ(call(2132, s.key, &mine), SVC_OK);

  // The try takes the first hold and the lock after it the second, so two unlocks are due in all.
  EXPECT_EQ(call(2114, s.mutex), SVC_OK);
  EXPECT_EQ(call(2111, s.mutex), SVC_OK);  // recursive
  qor_thread *peer = nullptr;
  ASSERT_EQ(call(350, lock_peer, &s, &peer), SVC_OK);
  EXPECT_EQ(call(2101, s.sem), SVC_OK);
  EXPECT_EQ(s.trylock_result, SVC_BUSY);
  EXPECT_EQ(s.other_thread_value, nullptr);
  // Drops one of the two holds. The condition wait releases a single hold, so with two left the
  // peer could never take the mutex and the loop would hang.
  EXPECT_EQ(call(2112, s.mutex), SVC_OK);
  while (s.stage == 0) EXPECT_EQ(call(2128, s.cond, s.mutex, -1), SVC_OK);
  EXPECT_EQ(call(2112, s.mutex), SVC_OK);

  const int wanted[] = {1};
  // Starts at -2, which is neither a position nor the timeout's -1, so a service that wrote
  // nothing would show.
  int outcome = -2;
  EXPECT_EQ(call(2122, s.events, 1, wanted, 0, -1, &outcome), SVC_OK);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(call(2122, s.events, 1, wanted, 0, 0, &outcome), SVC_OK);
  EXPECT_EQ(outcome, -1);  // taken by the first wait
  // The peer works on s, which lives on this stack, and on its handles, so it must have ended
  // before they are destroyed below. A null exit code pointer is accepted.
  EXPECT_EQ(call(352, peer, nullptr), SVC_OK);

  void *value = nullptr;
  EXPECT_EQ(call(2131, s.key, &value), SVC_OK);
  EXPECT_EQ(value, &mine);
  // The peer's single post was used up by the first wait, so the count is 0. The post that follows
  // raises it to 1, and the timed wait takes that without blocking.
  EXPECT_EQ(call(2102, s.sem), SVC_FAILED);
  EXPECT_EQ(call(2103, s.sem), SVC_OK);
  EXPECT_EQ(call(2105, s.sem, 0), SVC_OK);

  qor_rwlock *rw = nullptr;
  ASSERT_EQ(call(2115, &rw), SVC_OK);
  // Two read holds can coexist. Both must be released before the write lock, which would otherwise
  // block forever on this thread's own holds.
  EXPECT_EQ(call(2117, rw), SVC_OK);
  EXPECT_EQ(call(2117, rw), SVC_OK);
  EXPECT_EQ(call(2119, rw), SVC_OK);
  EXPECT_EQ(call(2119, rw), SVC_OK);
  EXPECT_EQ(call(2118, rw), SVC_OK);
  EXPECT_EQ(call(2119, rw), SVC_OK);
  EXPECT_EQ(call(2116, rw), SVC_OK);
  EXPECT_EQ(call(2117, nullptr), SVC_INVALID_ARG);

  EXPECT_EQ(call(2133, s.key), SVC_OK);
  EXPECT_EQ(call(2123, s.events), SVC_OK);
  EXPECT_EQ(call(2104, s.sem), SVC_OK);
  EXPECT_EQ(call(2126, s.cond), SVC_OK);
  EXPECT_EQ(call(2113, s.mutex), SVC_OK);

  // A recognisable non-null value, to show that a refused create does not write its output.
  qor_sem *refused = reinterpret_cast<qor_sem *>(0x1234);
  EXPECT_EQ(call(2100, -1, &refused), SVC_INVALID_ARG);
  EXPECT_EQ(refused, reinterpret_cast<qor_sem *>(0x1234));
}

TEST(SystemServices, LibrariesOpenAndResolveSymbols) {
  const std::u16string name = utf16(ENGINE_TESTLIB);
  void *lib = nullptr;
  ASSERT_EQ(call(700, text(name), &lib), SVC_OK);
  ASSERT_NE(lib, nullptr);
  void *symbol = nullptr;
  EXPECT_EQ(call(702, lib, "qor_dl_test_answer", &symbol), SVC_OK);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(symbol)(), 42);
  // symbol still holds the address found above, so the null below proves that a failed lookup
  // overwrites it.
  EXPECT_EQ(call(702, lib, "no_such_symbol", &symbol), SVC_OK);
  EXPECT_EQ(symbol, nullptr);
  EXPECT_EQ(call(701, lib), SVC_OK);

  const std::u16string missing = utf16("/nonexistent/libnothing.so");
  // Starts non-null, so the null expected below must have been stored by the service.
  lib = reinterpret_cast<void *>(0x1234);
  EXPECT_EQ(call(700, text(missing), &lib), SVC_OK);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(call(700, nullptr, &lib), SVC_INVALID_ARG);
}

}  // namespace
