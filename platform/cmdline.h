// Command lines described by one option table: the parser that reports each
// option, value and free argument to a callback, the help listing drawn from
// the same table, and the common handling of help, version and errors.
#pragma once

#include <cstdio>

#include "platform/list.h"

// One row of an option table. The table ends at the first row with id 0,
// no long name and no help text.
struct cmdline_option {
  // Passed to the callback; without its flag bits, a printable character
  // below 256 is also the short option letter.
  int id;
  const char *long_name;   // without the leading "--"
  const char *value_name;  // none: the option takes no value
  // A row with neither long name nor short letter is a heading.
  const char *help;
};

// Flag bits in a row's id; the callback gets the id with both cleared.
enum : unsigned {
  CMDLINE_HIDDEN = 0x10000000,          // parsed, left out of the help
  CMDLINE_OPTIONAL_VALUE = 0x20000000,  // the value may be missing
  CMDLINE_ID_MASK = 0xCFFFFFFF,
};

// Reserved callback ids for what is not an option of the table.
enum : unsigned {
  CMDLINE_ARGUMENT = 0x0FFFFFF0,          // a free word, or any word after "--"
  CMDLINE_UNKNOWN = 0x0FFFFFF1,           // "-c" of a short option, else the whole word
  CMDLINE_MISSING_VALUE = 0x0FFFFFF2,     // the word as given
  CMDLINE_UNEXPECTED_VALUE = 0x0FFFFFF3,  // the whole "--name=value" word
};

// What the common option handling works on. Programs fill the first three
// and the texts they want; the two lists are optional.
struct cmdline_context {
  int argc;
  char **argv;
  const cmdline_option *table;
  const char *usage_format;  // none: the default usage line
  const char *description;
  const char *after_options;  // printed after the option listing
  const char *trailing;       // printed last
  struct_list *variables;     // of variable*, filled by the option collector
  struct_list *arguments;     // of char*, filled by the option collector
};

// row is none for the reserved ids; value is none when no value was given.
typedef void (*cmdline_callback)(unsigned id, const cmdline_option *row, const char *value,
                                 void *context);

// Walks argv[1] .. argv[argc-1] in order, calling callback for each option,
// value and free argument.
void cmdline_parse(int argc, char **argv, const cmdline_option *table, cmdline_callback callback,
                   void *context);

// The first row whose id (without flags) is the printable character c.
const cmdline_option *cmdline_find_short(const cmdline_option *table, int c);
// Characters of "name" or "name=value" in the locale's encoding; 0 without a
// long name. A text that is not valid in the locale aborts.
int cmdline_option_width(const cmdline_option *row);

// The option listing: short and long forms, then the help text in a column
// of its own. A visible short-only row with a value aborts.
void cmdline_print_help(const cmdline_option *table, FILE *stream);
// text wrapped at 79 columns, continuation lines indented; no final line end.
void cmdline_print_wrapped(FILE *stream, const char *text, int indent);

// Callback for tables with generic long options (rows with id 0): those
// become variables in the context's variable list ("--no-x" a false bool x),
// free arguments are copied to its argument list, everything else goes to
// cmdline_handle_common_option. context is a cmdline_context.
void cmdline_collect_option(unsigned id, const cmdline_option *row, const char *value,
                            void *context);
// Parses a command line that knows only -h/--help and -v/--version.
void cmdline_parse_common(int argc, char **argv, const char *description, const char *after_options,
                          const char *trailing);

// Help ('h') prints the usage and version ('v') the version line to the
// standard output and exit 0; the reserved ids report the error and end the
// process with status 64. Any other id is a programming error (abort).
[[noreturn]] void cmdline_handle_common_option(unsigned id, const char *value,
                                               const cmdline_context *context);
void cmdline_print_usage(FILE *stream, const cmdline_context *context);
// "<program path> (trov) <version>".
void cmdline_print_version(FILE *stream, const char *program_path);
