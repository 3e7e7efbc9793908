// Checks that decide whether one printf format may stand in for another,
// e.g. a translated text for its default wording: a format is only used with
// the arguments of another when it reads them the same way.
#pragma once

// True when both formats are valid and read exactly the same arguments:
// the same count and, position by position, arguments of the same kind
// (int-sized integer, 64-bit integer, double, long double, narrow string,
// wide string, pointer). Formats that write through an argument (%n), use
// unknown conversions, mix positional and sequential arguments or leave a
// positional argument unread are never valid.
bool format_same_conversions(const char *format, const char *reference);

// True when both are valid and format reads a leading part (possibly none)
// of the arguments reference reads, each the same way: format may then be
// called with the arguments meant for reference.
bool format_fits_arguments(const char *format, const char *reference);
