// The bounds of the settings values the programs read: one table that the
// configuration engine's check applies before a value is stored and that
// the readers take their values through, so that a value the check takes
// is one every reader can use. A member is written as a settings path with
// "[]" for any index of an array ("a.b[].c").
#pragma once

#include <cstddef>
#include <cstdint>

enum class SettingsBoundKind {
  kRange,         // an integer within [low, high]
  kPeriod,        // an integer: 0 (off), or within [low, high]
  kText,          // a text of low to high bytes
  kAccount,       // the name of a system account (platform/account_name.h)
  kOwnAccount,    // an account name the daemon makes and runs its agents
                  // under: never one of uid 0, never a group without an
                  // account of that name
  kUrlEntries,    // an array of URL list entries the engine takes: texts,
                  // not empty, without a space or a control character
  kWhole,         // an object the daemon reads back whole: every member
                  // its default holds is required
};

struct SettingsBound {
  const char *member;
  SettingsBoundKind kind;
  int64_t low;
  int64_t high;
};

// Every row, in one table.
extern const SettingsBound kSettingsBounds[];
extern const size_t kSettingsBoundsCount;

// The row of member ("[]" for indexes), or none.
const SettingsBound *settings_bound(const char *member);

// Whether value lies within member's range or period row (true without
// one).
bool settings_bound_holds(const char *member, int64_t value);

// The high and low ends of member's row; a member without a row is a
// programming error (abort).
int64_t settings_bound_high(const char *member);
int64_t settings_bound_low(const char *member);

// Whether text is an entry the engine's URL lists take.
bool settings_url_entry_valid(const char *text, size_t length);
