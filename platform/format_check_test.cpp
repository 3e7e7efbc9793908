/*
 * Runs a table of format pairs through both comparisons, the strict one and the one that accepts a
 * leading part of the arguments. Each row gives a format, its reference and the two expected
 * answers.
 */
#include "platform/format_check.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
  const char *format;
  const char *reference;
  // A true here requires a true in fits, since a complete argument list is also a leading part of
  // itself.
  bool same;  // format_same_conversions
  bool fits;  // format_fits_arguments
};

// "%*d" equals "%d %d" because the width is read as an int of its own. "no number" reads nothing,
// so it fits "%d" without being the same. "%65$d" fails because positions end at 64.
const FormatCase kCases[] = {
    {"%d files", "%d file", true, true},
    {"%u / %x / %c", "%d %i %d", true, true},  // all read an int
    {"%hhd", "%d", true, true},
    {"100%% %i", "%d", true, true},
    {"%zu", "%lu", true, true},  // both read a 64-bit integer
    {"%-8.3f|%+e", "%g %G", true, true},
    {"%m %d", "%d", true, true},  // %m reads nothing
    {"%lc", "%c", true, true},
    {"%*d", "%d %d", true, true},
    {"%.*f", "%d %f", true, true},
    {"%2$s %1$d", "%d %s", true, true},
    {"%1$*2$d", "%d %d", true, true},
    {"no number", "%d", false, true},
    {"", "", true, true},
    {"%d", "%d %s", false, true},
    {"%s", "%d", false, false},
    {"%ld", "%d", false, false},
    {"%Lf", "%f", false, false},
    {"%ls", "%s", false, false},
    {"%p", "%s", false, false},
    {"%d %s", "%d", false, false},
    {"%2$s", "%d %s", false, false},      // position 1 left unread
    {"%1$d %s", "%d %s", false, false},   // positional mixed with sequential
    {"%1$d %1$s", "%d", false, false},    // one position read two ways
    {"%65$d", "%d", false, false},
    {"%n", "%n", false, false},
    {"%d%n", "%d", false, false},
    {"%", "", false, false},
    {"%y", "", false, false},
    {"%Ls", "%s", false, false},
    {nullptr, "%d", false, false},
    {"%d", nullptr, false, false},
};

TEST(FormatCheck, ComparesWhatTheFormatsRead) {
  for (const FormatCase &c : kCases) {
    // A null format is shown as "(none)", since a std::string cannot be built from a null pointer.
    SCOPED_TRACE(std::string(c.format ? c.format : "(none)") + " vs " +
                 (c.reference ? c.reference : "(none)"));
    EXPECT_EQ(format_same_conversions(c.format, c.reference), c.same);
    EXPECT_EQ(format_fits_arguments(c.format, c.reference), c.fits);
  }
}

}  // namespace
