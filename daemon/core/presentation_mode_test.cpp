// The presentation-mode state machine as a function of the status, the
// request, the settings and the time.
#include "daemon/core/presentation_mode.h"

#include <gtest/gtest.h>

namespace {

// Checks presentation_mode_next against a table in which each row gives a status, the two
// arguments, the settings and a time, together with the expected status and flag. The function
// depends on its arguments only, so no observer, client or real clock is needed. One loop runs the
// rows independently and names the failing one by its description, so a new rule needs just a new
// row.
constexpr u8 kOff = PRESENTATION_SWITCH_OFF;
constexpr u8 kOn = PRESENTATION_SWITCH_ON;
constexpr u8 kSame = PRESENTATION_UNCHANGED;
// Rows write their times relative to this start second, so kT + 299 is one second short of five
// minutes.
constexpr i64 kT = 1700000000;

// Rows are filled in field order, so moving a field changes their meaning. A status reads {state,
// fullscreen, countdown_start}: {2, 1, 0} is on through a full-screen program with no period
// running.
struct Case {
  const char *what;
  PresentationStatus before;
  u8 mode, fullscreen;
  PresentationSettings settings;
  i64 now;
  PresentationStatus after;
  bool invalid_period_ended;
};

TEST(PresentationModeNext, FollowsRequestsReportsSettingsAndTime) {
  const PresentationSettings five_minutes{5, false};
  const PresentationSettings five_auto{5, true};
  const PresentationSettings no_limit{0, false};
  // The value -1 is what the settings reader produces for a missing, negative or non-integer
  // timeout.
  const PresentationSettings invalid{-1, false};
  // The rows at 299 and 300 seconds pin the limit from both sides. The INT64_MAX row would
  // overflow if the timeout were turned into seconds instead of the elapsed time into minutes.
  const Case cases[] = {
      {"request on starts a timed period",
       {0, 0, 0},
       kOn,
       kSame,
       five_minutes,
       kT,
       {1, 0, kT},
       false},
      {"still on one second before the end",
       {1, 0, kT},
       kSame,
       kSame,
       five_minutes,
       kT + 299,
       {1, 0, kT},
       false},
      {"over at the end", {1, 0, kT}, kSame, kSame, five_minutes, kT + 300, {3, 0, 0}, false},
      {"over at the end with a full-screen program",
       {1, 1, kT},
       kSame,
       kSame,
       five_minutes,
       kT + 300,
       {2, 1, 0},
       false},
      {"timeout 0 never ends",
       {1, 0, kT},
       kSame,
       kSame,
       no_limit,
       kT + 1000000000,
       {1, 0, kT},
       false},
      {"a clock set back ends nothing",
       {1, 0, kT},
       kSame,
       kSame,
       five_minutes,
       kT - 1000,
       {1, 0, kT},
       false},
      {"a huge timeout cannot overflow",
       {1, 0, kT},
       kSame,
       kSame,
       {INT64_MAX, false},
       INT64_MAX,
       {1, 0, kT},
       false},
      {"request off", {1, 0, kT}, kOff, kSame, five_minutes, kT, {0, 0, 0}, false},
      {"request off with full screen and auto stays on",
       {1, 1, kT},
       kOff,
       kSame,
       five_auto,
       kT,
       {2, 1, 0},
       false},
      {"request off with full screen without auto",
       {1, 1, kT},
       kOff,
       kSame,
       five_minutes,
       kT,
       {0, 1, 0},
       false},
      {"full screen reported without auto changes no state",
       {0, 0, 0},
       kSame,
       1,
       five_minutes,
       kT,
       {0, 1, 0},
       false},
      {"full screen reported with auto", {0, 0, 0}, kSame, 1, five_auto, kT, {2, 1, 0}, false},
      {"full screen after a period ran out, with auto",
       {3, 0, 0},
       kSame,
       1,
       five_auto,
       kT,
       {2, 1, 0},
       false},
      {"full screen ends", {2, 1, 0}, kSame, 0, five_auto, kT, {0, 0, 0}, false},
      {"auto no longer asked while full screen lasts",
       {2, 1, 0},
       kSame,
       kSame,
       five_minutes,
       kT,
       {2, 1, 0},
       false},
      {"any report byte but 1 means no full screen",
       {2, 1, 0},
       kSame,
       7,
       five_auto,
       kT,
       {0, 0, 0},
       false},
      {"request on while full screen", {2, 1, 0}, kOn, kSame, five_auto, kT, {1, 1, kT}, false},
      {"an unknown mode changes no state",
       {1, 0, kT},
       9,
       kSame,
       five_minutes,
       kT,
       {1, 0, kT},
       false},
      // A period without a valid timeout starts, and ends at the next update.
      {"request on, invalid timeout", {0, 0, 0}, kOn, kSame, invalid, kT, {1, 0, kT}, false},
      {"update, invalid timeout", {1, 0, kT}, kSame, kSame, invalid, kT + 1, {3, 0, 0}, true},
      {"update, invalid timeout, full screen",
       {1, 1, kT},
       kSame,
       kSame,
       invalid,
       kT + 1,
       {2, 1, 0},
       true},
      {"invalid timeout without a running period",
       {0, 0, 0},
       kSame,
       kSame,
       invalid,
       kT,
       {0, 0, 0},
       false},
  };
  for (const Case &c : cases) {
    // Starts as the opposite of the expected value, so the row fails if the function leaves the
    // flag unwritten.
    bool ended = !c.invalid_period_ended;
    const PresentationStatus got =
        presentation_mode_next(c.before, c.mode, c.fullscreen, c.settings, c.now, &ended);
    // EXPECT instead of ASSERT lets the remaining fields and rows be checked after a mismatch.
    EXPECT_EQ(got.state, c.after.state) << c.what;
    EXPECT_EQ(got.fullscreen, c.after.fullscreen) << c.what;
    EXPECT_EQ(got.countdown_start, c.after.countdown_start) << c.what;
    EXPECT_EQ(ended, c.invalid_period_ended) << c.what;
  }
}

}  // namespace
