// Key=value line files with optional [section] headers. Values are typed
// when read: numbers (base prefixes 0x and 0, binary size suffixes k/Ki,
// M/Mi, G/Gi, T/Ti) become longs, yes/no/true/false booleans, anything else
// text (a value in double quotes loses them).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "platform/variable.h"

// One item the reader produced.
enum : int {
  CFG_ITEM_SECTION = 0,   // data: heap copy of the section name
  CFG_ITEM_VARIABLE = 1,  // data: variable*
};
struct cfg_item {
  int kind;
  void *data;
};
void cfg_item_free(cfg_item *item);

// Reader status codes.
enum : int {
  CFG_OK = 0,  // an item, or nothing (comment, blank line, end)
  CFG_NO_MEMORY = 1,
  CFG_NO_EQUALS = 2,    // a line without '=' where bare names are not allowed
  CFG_EMPTY_PART = 3,   // empty key or empty value
  CFG_BAD_QUOTE = 4,    // an opening double quote without a closing one
  CFG_BAD_SECTION = 5,  // '[' starting something that is no header
  CFG_READ_ERROR = 6,
  CFG_UNEXPECTED_SECTION = 7,
};

// Reads through delim (kept) or a NUL byte (kept) into *buf, growing it
// (1024 bytes when none); the text is terminated. The length read, or -1 at
// the end of the file with nothing read, on a stream error, for missing
// arguments (errno EINVAL) or without memory (errno ENOMEM).
ssize_t cfg_read_line(char **buf, size_t *cap, int delim, FILE *f);

// Narrows a counted string past leading and trailing isspace characters.
void trim_whitespace(char **text, size_t *len);
void trim_whitespace(const char **text, size_t *len);

// key=value into a new variable. Without '=', allow_bare makes a valueless
// integer variable of the name.
int cfg_parse_assignment(variable **out, const char *text, size_t len, int allow_bare);
// One line: a comment ('#' or ';' in the first column), a header or an
// assignment. With sections_only assignments give no item.
int cfg_parse_line(char *line, size_t len, cfg_item **out, int allow_bare, int sections_only);
// The next item of the file, skipping comments and blank lines; *out is none
// at the end. *line_no counts the lines read. A malformed line leaves its
// text in *buf.
int cfg_read_item(FILE *f, int *line_no, cfg_item **out, char **buf, size_t *cap);
// One line that must be a variable line (a header gives 7); *out is none for
// a comment or a blank line.
int cfg_parse_variable_line(char *line, size_t len, variable **out);

// --- section-oriented file operations (kv_sections.cpp) ---
// Names of sections and keys compare ignoring case.

long cfg_get_long(const char *section, const char *key, long deflt, const char *path);
// With section and key: the value as text ("yes"/"no" for booleans, decimal
// for longs). With section none: every section name; with key none: every
// key of the section; each followed by NUL, the list closed by a NUL.
// Nothing found: deflt. Result: the length or the list's byte count.
size_t cfg_get_value(const char *section, const char *key, const char *deflt, char *out,
                     size_t size, const char *path);
// Every variable of the section as key=value, each followed by NUL, closed
// by a second NUL. Result: bytes used; 0 when the file cannot be read.
size_t cfg_get_section(const char *section, char *out, size_t size, const char *path);
// Replaces the section (appended at the end) by lines: key=value texts each
// ended by NUL, closed by an empty text. The file is rewritten as a whole.
// 1/0.
int cfg_write_section(const char *section, const char *lines, const char *path);
