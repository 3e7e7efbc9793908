/*
 * Takes event groups through non-blocking waits, short time-outs, waits across threads and bad
 * indexes. Flag states are written as strings in which character i stands for flag i: group_with()
 * builds a group from one and flags_of() reads it back, so a test can compare what a wait returned
 * with what it cleared. Nearly all the rules are covered by a table of waits with a time-out of 0;
 * the threaded test uses one flag of the group to keep its two threads in step.
 */
#include "platform/qor_event.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/lasterr.h"

namespace {

// Flags of a group as a string of '0'/'1'.
std::string flags_of(const qor_event_group *g) {
  std::string s;
  // Reads the flags without the mutex, so it is used only when no other thread is working on the
  // group.
  for (size_t i = 0; i < g->count; ++i) s += g->flags[i] ? '1' : '0';
  return s;
}

qor_event_group *group_with(int manual, const std::string &flags) {
  qor_event_group *g = qor_event_create(flags.size(), manual);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == '1') qor_event_set(g, static_cast<int>(i));
  }
  return g;
}

TEST(QorEvent, WaitWithoutBlockingReportsAndClears) {
  struct Case {
    int manual;
    const char *before;
    std::vector<int> list;  // empty with group_wait: the whole group
    int wait_all;
    bool whole_group;
    int result;
    const char *after;
  };
  // The row with flags 0011 and the whole group shows the pattern: flag 2 is the first one set, so
  // the result is 2, and auto-clearing takes that flag alone, leaving 0001.
  const Case cases[] = {
      // Any: the position in the list of the first set flag in list order.
      {0, "011", {2, 1}, 0, false, 0, "010"},
      {1, "011", {2, 1}, 0, false, 0, "011"},
      {0, "011", {0, 1}, 0, false, 1, "001"},
      {0, "100", {1, 2}, 0, false, -1, "100"},
      {0, "011", {}, 0, false, -1, "011"},
      // All: every listed flag, all of them cleared when auto-clearing.
      {0, "111", {0, 2}, 1, false, 0, "010"},
      {1, "111", {0, 2}, 1, false, 0, "111"},
      {0, "101", {0, 1}, 1, false, -1, "101"},
      {0, "000", {}, 1, false, 0, "000"},
      // The whole group, in index order.
      {0, "0011", {}, 0, true, 2, "0001"},
      {0, "0111", {}, 1, true, -1, "0111"},
      {0, "1111", {}, 1, true, 0, "0000"},
      {1, "1111", {}, 1, true, 0, "1111"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " flags " << c.before
                                    << " wait_all " << c.wait_all << " list size "
                                    << c.list.size() << " whole " << c.whole_group);
    qor_event_group *g = group_with(c.manual, c.before);
    ASSERT_NE(g, nullptr);
    // Cleared for each case, so a satisfied wait must leave the code at QOR_OK and an unsatisfied
    // one must set the time-out itself.
    qor_lasterr_set_code(QOR_OK);
    int result = c.whole_group ? qor_event_wait_group(g, c.wait_all, 0)
                               : qor_event_wait(g, c.list.size(), c.list.data(), c.wait_all, 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(flags_of(g), c.after);
    EXPECT_EQ(qor_lasterr_get(),
              qor_lasterr_pack(QOR_KIND_OWN, c.result < 0 ? QOR_E_TIMEOUT : QOR_OK));
    qor_event_destroy(g);
  }
}

TEST(QorEvent, SetAndClearAndAutoClearOnce) {
  qor_event_group *g = qor_event_create(2, 0);
  const int one[] = {1};
  qor_event_set(g, 1);
  qor_event_clear(g, 1);
  // The clear undid the set, so a wait that comes later finds nothing.
  EXPECT_EQ(qor_event_wait(g, 1, one, 0, 0), -1);
  qor_event_set(g, 1);
  qor_event_set(g, 1);  // flags do not count
  EXPECT_EQ(qor_event_wait(g, 1, one, 0, 0), 0);
  // The wait before this one used up the flag, although it had been set twice.
  EXPECT_EQ(qor_event_wait(g, 1, one, 0, 0), -1);
  qor_event_destroy(g);
  qor_event_destroy(nullptr);
}

TEST(QorEvent, TimedWaitExpiresWithTimedOut) {
  qor_event_group *g = group_with(0, "10");
  const int second[] = {1};
  const int both[] = {0, 1};
  qor_lasterr_set_code(QOR_OK);
  EXPECT_EQ(qor_event_wait(g, 1, second, 0, 1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_TIMEOUT));
  // Flag 0 is set but flag 1 never is. The failed wait for both must not take flag 0, which the
  // next check confirms.
  EXPECT_EQ(qor_event_wait(g, 2, both, 1, 1), -1);
  EXPECT_EQ(flags_of(g), "10");
  qor_event_destroy(g);
}

TEST(QorEvent, WaitersWakeOnSetFromAnotherThread) {
  // The two values take different paths: -1 waits on the condition without a deadline, and 600000
  // ms, ten minutes, uses the timed wait with ample room before it expires.
  for (int timeout : {-1, 600000}) {
    SCOPED_TRACE(timeout);
    // Flag 0 tells the main thread the waiter is about to wait; the waiter
    // wants flags 1 and 2, which the main thread sets one after the other.
    qor_event_group *g = qor_event_create(3, 0);
    int any = -2;
    int all = -2;
    // any and all are shared by reference and written without a lock, so the main thread reads
    // them only after the join.
    std::thread waiter([&] {
      const int second[] = {2, 1};
      const int both[] = {1, 2};
      // Flag 1 may be set before the waiter really sleeps. Nothing is lost, because the flag stays
      // set and the wait tests it before blocking.
      qor_event_set(g, 0);
      // Flag 1 stands at position 1 of the list {2, 1}, so the expected result is 1, a position
      // and not the flag's number.
      any = qor_event_wait(g, 2, second, 0, timeout);
      qor_event_set(g, 0);
      all = qor_event_wait(g, 2, both, 1, timeout);
    });
    const int started[] = {0};
    const int one[] = {1};
    ASSERT_EQ(qor_event_wait(g, 1, started, 0, -1), 0);
    qor_event_set(g, 1);
    // The waiter sets flag 0 again only after its first wait has returned, so from here on flag 1
    // has certainly been taken.
    ASSERT_EQ(qor_event_wait(g, 1, started, 0, -1), 0);
    EXPECT_EQ(qor_event_wait(g, 1, one, 0, 0), -1);  // the waiter took flag 1
    // Flag 1 alone does not satisfy the wait for both; flag 2 completes it, and both are cleared
    // together.
    qor_event_set(g, 1);
    qor_event_set(g, 2);
    waiter.join();
    EXPECT_EQ(any, 1);
    EXPECT_EQ(all, 0);
    EXPECT_EQ(flags_of(g), "000");
    qor_event_destroy(g);
  }
}

TEST(QorEvent, IndexOutsideTheGroupAborts) {
  // This style runs the binary afresh for each death check instead of only forking, which matters
  // in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qor_event_group *g = qor_event_create(2, 1);
  // With two flags the valid indexes are 0 and 1, so 2 is the first one outside.
  const int bad[] = {0, 2};
  const int negative[] = {-1};
  qor_event_set(g, 0);
  EXPECT_DEATH(qor_event_set(g, 2), "");
  EXPECT_DEATH(qor_event_clear(g, -1), "");
  EXPECT_DEATH(qor_event_wait(g, 2, bad, 0, 0), "");  // checked before flag 0 is seen
  EXPECT_DEATH(qor_event_wait(g, 1, negative, 1, 0), "");
  qor_event_destroy(g);
}

}  // namespace
