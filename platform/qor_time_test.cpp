/*
 * Checks the time and clock functions against tables of fixed values and against direct readings
 * of the system clocks. Tests of local time use the LocalTime fixture, which sets a known zone and
 * puts the old one back. Where a last error matters, the test first stores another value, so a
 * leftover cannot pass for a new one. The sleep and process-id tests use a real timer signal and a
 * real fork.
 */
#include "platform/qor_time.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/lasterr.h"

namespace {

TEST(QorTime, FiletimeConversions) {
  // One second is 10000000 ticks: 1700000000 seconds make 17000000000000000, and adding the
  // epoch's 116444736000000000 gives 133444736000000000. The negative case lands on tick 0, the
  // start of 1601.
  struct Case {
    i64 seconds;
    u64 ticks;
  } cases[] = {
      {0, 116444736000000000},
      {1, 116444736010000000},
      {-QOR_FILETIME_EPOCH_SECONDS, 0},
      {1700000000, 133444736000000000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qor_unix_to_filetime(c.seconds), c.ticks) << c.seconds;
    EXPECT_EQ(qor_filetime_to_unix(c.ticks), c.seconds) << c.ticks;
  }
  // Parts of a second are cut off.
  EXPECT_EQ(qor_filetime_to_unix(QOR_FILETIME_EPOCH_TICKS + 9999999), 0);

  i64 before = qor_time();
  u64 now = qor_time_now_filetime();
  i64 after = qor_time();
  // The readings before and after bracket the one under test, so no fixed time is needed.
  EXPECT_GE(now, qor_unix_to_filetime(before));
  // time() reads the kernel's coarse clock, which may be a tick behind the
  // fine one at a second's turn.
  EXPECT_LT(now, qor_unix_to_filetime(after + 2));
}

// The zone is set explicitly so that the results do not depend on the machine.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    // The POSIX sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from the last
    // Sunday of March to the last Sunday of October. The rule is written out, so no zone database
    // is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // localtime_r is not required to look at TZ itself, so the change is made known here.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the restored zone take effect for the tests that follow.
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// One moment in both forms, so a row can be checked in either direction.
struct Broken {
  i64 t;
  qor_tm tm;
};

void expect_same(const qor_tm &got, const qor_tm &want) {
  EXPECT_EQ(got.tm_sec, want.tm_sec);
  EXPECT_EQ(got.tm_min, want.tm_min);
  EXPECT_EQ(got.tm_hour, want.tm_hour);
  EXPECT_EQ(got.tm_mday, want.tm_mday);
  EXPECT_EQ(got.tm_mon, want.tm_mon);
  EXPECT_EQ(got.tm_year, want.tm_year);
  EXPECT_EQ(got.tm_wday, want.tm_wday);
  EXPECT_EQ(got.tm_yday, want.tm_yday);
  EXPECT_EQ(got.tm_isdst, want.tm_isdst);
}

TEST_F(LocalTime, BreakDownAndComposeBothWays) {
  //                 sec min hour mday mon year wday yday dst
  const Broken utc[] = {
      {0, {0, 0, 0, 1, 0, 70, 4, 0, 0}},
      {-86400, {0, 0, 0, 31, 11, 69, 3, 364, 0}},
      {951782400, {0, 0, 0, 29, 1, 100, 2, 59, 0}},
      {1700000000, {20, 13, 22, 14, 10, 123, 2, 317, 0}},
  };
  // One moment in winter and one in summer: 22:13:20 UTC shows as hour 23 with tm_isdst 0, and
  // 04:26:40 UTC as hour 6 with tm_isdst 1.
  const Broken local[] = {
      {1700000000, {20, 13, 23, 14, 10, 123, 2, 317, 0}},
      {1690000000, {40, 26, 6, 22, 6, 123, 6, 202, 1}},
  };
  for (const Broken &b : utc) {
    SCOPED_TRACE(b.t);
    qor_tm got{};
    ASSERT_EQ(qor_gmtime(b.t, &got), 0);
    expect_same(got, b.tm);
    i64 back = 0;
    ASSERT_EQ(qor_tm_to_time_utc(&b.tm, &back), 0);
    EXPECT_EQ(back, b.t);
  }
  for (const Broken &b : local) {
    SCOPED_TRACE(b.t);
    qor_tm got{};
    ASSERT_EQ(qor_localtime(b.t, &got), 0);
    expect_same(got, b.tm);
    i64 back = 0;
    ASSERT_EQ(qor_tm_to_time_local(&b.tm, &back), 0);
    EXPECT_EQ(back, b.t);
  }
  // The weekday and day of the year are left at 0 because timegm ignores them on input. A null out
  // asks just whether the time can be converted.
  qor_tm jan2{0, 0, 0, 2, 0, 70, 0, 0, 0};
  EXPECT_EQ(qor_tm_to_time_utc(&jan2, nullptr), 0);
}

TEST(QorTime, ConversionFailures) {
  // One second before 1970 is the calendar time -1: a failure without a last error.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOT_FOUND);
  qor_tm before_epoch{59, 59, 23, 31, 11, 69, 0, 0, 0};
  // Keeps its 42 because a failed conversion returns before it writes the result.
  i64 out = 42;
  EXPECT_EQ(qor_tm_to_time_utc(&before_epoch, &out), -1);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_NOT_FOUND));

  qor_tm tm{};
  // The year of this time does not fit the int field tm_year, hence EOVERFLOW.
  EXPECT_EQ(qor_gmtime(INT64_MAX, &tm), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EOVERFLOW));
}

TEST_F(LocalTime, Strftime) {
  struct Case {
    const char *format;
    int utc;
    // Includes the terminator: "2023-11-14" has ten characters, so 11 is the smallest size that
    // works.
    size_t size;
    const char *out;  // none: fails
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", 1, 64, "2023-11-14 22:13:20"},
      {"%Y-%m-%d %H:%M:%S", 0, 64, "2023-11-14 23:13:20"},
      {"%a, %d %b %Y %H:%M:%S GMT", 1, 64, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {"%Y-%m-%d", 1, 11, "2023-11-14"},
      {"%Y-%m-%d", 1, 10, nullptr},  // no room for the terminator
      {"", 1, 64, nullptr},          // empty result
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    char buf[64];
    // Clears the ERANGE of an earlier row.
    qor_lasterr_set(QOR_KIND_OWN, 0);
    int r = qor_strftime(buf, c.size, c.format, 1700000000, c.utc);
    if (c.out) {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(buf, c.out);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ERANGE));
    }
  }
  wchar_t wide[32];
  // The size counts wide characters, not bytes.
  EXPECT_EQ(qor_wcsftime(wide, 32, L"%H:%M:%S", 1700000000, 1), 0);
  EXPECT_STREQ(wide, L"22:13:20");
  EXPECT_EQ(qor_wcsftime(wide, 32, L"", 1700000000, 1), -1);
}

TEST(QorClock, MonotonicReadingsNeverGoBack) {
  u64 us = qor_clock_us();
  u64 ms = qor_clock_ms();
  u64 us2 = qor_clock_us();
  // Both clocks must count from the same origin. Division rounds down, so a first reading of 5999
  // us requires at least 5 ms.
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms, us2 / 1000);
  EXPECT_LE(us, us2);

  // Elapsed time is taken modulo 2^32, so a start just before the wrap works.
  u32 start = static_cast<u32>(qor_clock_ms()) - 10;
  u32 since = qor_clock_ms_since(start);
  // If the clock's low 32 bits were 3, start would be 4294967289, and the unsigned difference
  // would still be 10.
  EXPECT_GE(since, 10u);
  // A start taken as lying in the future would give a value in the upper half of the range.
  EXPECT_LT(since, 0x80000000u);

  // A now before start gives 0; plain unsigned subtraction would turn 3 - 5 into a huge number.
  struct Case {
    u64 start, now, elapsed;
  } cases[] = {{5, 3, 0}, {3, 5, 2}, {7, 7, 0}, {0, UINT64_MAX, UINT64_MAX}};
  for (const Case &c : cases) EXPECT_EQ(qor_clock_elapsed(c.start, c.now), c.elapsed);
}

TEST(QorClock, DeadlineNormalisesNanoseconds) {
  struct Case {
    time_t sec;
    suseconds_t usec;
    // A negative value borrows from the seconds: 100 s less 1 ms is 99 s and 999000000 ns. Timed
    // waits reject a nanosecond field outside 0 to 999999999.
    int ms;
    time_t want_sec;
    long want_nsec;
  } cases[] = {
      {100, 999000, 1, 101, 0},  // exactly one second of nanoseconds carries
      {100, 0, 0, 100, 0},
      {100, 999999, 999, 101, 998999000},
      {100, 500000, 2500, 103, 0},
      {100, 0, -1, 99, 999000000},
      {100, 0, -1500, 98, 500000000},
      {100, 250000, -250, 100, 0},
  };
  for (const Case &c : cases) {
    timeval now{c.sec, c.usec};
    timespec out{};
    qor_abstime_from(&now, c.ms, &out);
    EXPECT_EQ(out.tv_sec, c.want_sec) << c.usec << " + " << c.ms;
    EXPECT_EQ(out.tv_nsec, c.want_nsec) << c.usec << " + " << c.ms;
  }

  timespec before, deadline, after;
  clock_gettime(CLOCK_REALTIME, &before);
  qor_abstime_after_ms(&deadline, 0);
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_GE(deadline.tv_nsec, 0);
  ASSERT_LT(deadline.tv_nsec, 1000000000);
  // gettimeofday has microsecond resolution, so compare at that grain.
  auto us = [](const timespec &ts) { return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000; };
  EXPECT_LE(us(before), us(deadline));
  EXPECT_LE(us(deadline), us(after));
}

// volatile sig_atomic_t is a type that a signal handler may write while the main code reads it.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// Reads the clock directly, so the sleep is not measured with the layer's own functions.
i64 monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

TEST(QorClock, SleepLastsThroughSignals) {
  struct sigaction action {}, old {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  // The handler must be in place before the timer starts, since an unhandled SIGALRM ends the
  // process.
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  itimerval every_5ms{{0, 5000}, {0, 5000}}, off{};

  i64 start = monotonic_ms();
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
  qor_sleep_ms(60);
  // The timer stops before the old action returns; a late alarm could otherwise meet the default
  // action.
  setitimer(ITIMER_REAL, &off, nullptr);
  i64 slept = monotonic_ms() - start;
  sigaction(SIGALRM, &old, nullptr);

  EXPECT_GT(alarms, 0);
  // A sleep that ended at its first signal would last about 5 ms.
  EXPECT_GE(slept, 60);

  start = monotonic_ms();
  qor_sleep_ms(-5);
  qor_sleep_ms(0);
  EXPECT_GE(monotonic_ms(), start);
}

// The id is kept after the first call; a forked child must not see its
// parent's.
TEST(QorTime, ProcessIdIsTheCallersAcrossAFork) {
  // Fills the cache before the fork, so the child starts with a copy of the parent's id to forget.
  EXPECT_EQ(qor_getpid(), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the remaining tests or exit handlers; the status carries
  // its answer to the parent.
  if (child == 0) _exit(qor_getpid() == getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qor_getpid(), getpid());
}

}  // namespace
