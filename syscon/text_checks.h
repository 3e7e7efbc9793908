// Checks and cuts of texts the console takes from the administrator or from
// child programs: host names, IP addresses, output lines and key values.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// At most 253 characters of dot-separated labels of 1 to 63 ASCII letters,
// digits and hyphens.
bool hostname_is_valid(const char *name);
// A dotted IPv4 address, or an IPv6 address, with "/<0..128>" behind it
// when allow_prefix is set.
bool ip_address_is_valid(const char *text, bool ipv6, bool allow_prefix);

// The text cut at every CR and LF, empty pieces dropped.
std::vector<std::string> text_split_lines(const char *text);
// Behind key on the first line that begins with it, with *len the rest of
// that line's length; NULL when no line does or text is NULL.
const char *text_line_value(const char *text, const char *key, size_t *len);
// The detail line of a failed program's output: up to the first line break
// (with "..." when more follows) or through the first period followed by a
// blank, whichever comes first.
std::string command_error_detail(const char *output);
