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
  kLocaleName,    // a locale or language name of low to high bytes, each
                  // a letter, a digit or one of "_.@-"
  kTemplate,      // a line template of at most high bytes holding at most
                  // low "%name%" placeholders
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

// Whether text is a locale name of member's kLocaleName row: one the
// system lacks is still valid (setlocale leaves the C locale), but its
// length and characters are what an environment variable and every
// program started with it can carry.
bool settings_locale_name_valid(const char *member, const char *text, size_t length);

// The "%name%" placeholders of a line template (a "%%" is none).
size_t settings_template_placeholders(const char *text, size_t length);

// The longest locale or language name (kLocaleName rows): what the
// discovery block's language field and the LANGUAGE value the daemon
// passes on hold before their NUL.
constexpr int64_t kSettingsLocaleNameMax = 63;

// The shape of the whole settings tree. Every reader holds it with room to
// spare: the store's and the import's JSON parser (2 048 levels), the XML
// import (256 levels, one more for the document's root), and the one
// message (16 MiB frame) in which a program reads a subtree. Its values and
// bytes bound what each process that reads the store holds: at most
// 131 072 values (the costliest, an empty object, takes about 240 bytes
// parsed) and 8 MiB of text read back in well under a second.
struct SettingsShape {
  size_t path_parts;     // dotted parts of a path written
  size_t depth;          // objects and arrays nested below the root
  size_t members;        // members of one object or items of one array
  size_t values;         // values of the whole tree, the root among them
  size_t compact_bytes;  // the whole tree as compact JSON text
};
constexpr SettingsShape kSettingsShapeMax = {64, 64, 65536, 131072, 8u << 20};

// The daemon's own state, which it writes as it runs (its run-time state,
// the scheduler's record of runs): measured apart from the rest of the
// whole, which kSettingsShapeMax bounds, and within an allowance of its
// own, so that the daemon's writes are taken however near its bound the
// rest stands.
constexpr const char *kSettingsOwnState[] = {"runtime", "daemon.settings.scheduler.data"};
constexpr size_t kSettingsOwnStateValues = 8192;
constexpr size_t kSettingsOwnStateBytes = 1u << 20;

// The largest XML export of a tree within kSettingsShapeMax and the
// daemon's own state within its allowance, which the
// archive import must take: each byte of compact JSON text becomes at most
// kSettingsXmlByteGrowth bytes (a '&' is written "&amp;"), each value adds
// at most kSettingsXmlValueTags bytes of element tags and attributes, and
// the document its own root element.
constexpr size_t kSettingsXmlByteGrowth = 5;
constexpr size_t kSettingsXmlValueTags = 72;
constexpr size_t kSettingsXmlDocument = 128;
constexpr size_t kSettingsExportMax =
    kSettingsXmlByteGrowth * (kSettingsShapeMax.compact_bytes + kSettingsOwnStateBytes) +
    kSettingsXmlValueTags * (kSettingsShapeMax.values + kSettingsOwnStateValues) +
    kSettingsXmlDocument;
