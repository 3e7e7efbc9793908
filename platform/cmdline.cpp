// The option-table command-line parser.
#include "platform/cmdline.h"

#include <cstring>

#include "platform/charset.h"
#include "platform/cmdline_internal.h"

namespace {

bool value_optional(const cmdline_option *row) {
  return (static_cast<unsigned>(row->id) & CMDLINE_OPTIONAL_VALUE) != 0;
}

// The name may end at an "=" instead of a terminator, so lengths are compared first; this also
// rules out abbreviations. The first matching row wins.
const cmdline_option *find_long(const cmdline_option *table, const char *name, size_t len) {
  for (const cmdline_option *row = table; !cmdline_table_end(row); ++row) {
    if (!row->long_name) continue;
    if (strlen(row->long_name) == len && memcmp(row->long_name, name, len) == 0) return row;
  }
  return nullptr;
}

// The methods share i: run steps through the words, and an option that takes the next word as its
// value moves i past it, so run does not parse that word again.
struct Parser {
  int argc;
  char **argv;
  const cmdline_option *table;
  cmdline_callback callback;
  void *context;
  int i;  // the word being parsed

  void report(unsigned id, const cmdline_option *row, const char *value) {
    callback(id, row, value, context);
  }

  const char *next_word() { return i + 1 < argc ? argv[i + 1] : nullptr; }

  // Letters are reported one by one until one takes a value. If v is plain and o takes a value,
  // "-vofile" reports v, then o with "file".
  void cluster(const char *word) {
    for (const char *p = word + 1; *p; ++p) {
      // The cast keeps bytes above 0x7F from turning negative where char is signed.
      const cmdline_option *row = cmdline_find_short(table, static_cast<unsigned char>(*p));
      if (!row) {
        // This array lives only for the callback's call, unlike the other words and values, which
        // point into argv.
        const char unknown[3] = {'-', *p, 0};
        report(CMDLINE_UNKNOWN, nullptr, unknown);
        continue;
      }
      if (!row->value_name) {
        report(cmdline_plain_id(row), row, nullptr);
        continue;
      }
      // The value is the rest of the cluster, else the next word whatever
      // it looks like.
      if (p[1]) {
        report(cmdline_plain_id(row), row, p + 1);
      } else if (const char *next = next_word()) {
        ++i;
        report(cmdline_plain_id(row), row, next);
      } else if (value_optional(row)) {
        report(cmdline_plain_id(row), row, nullptr);
      } else {
        report(CMDLINE_MISSING_VALUE, nullptr, word);
      }
      return;
    }
  }

  // Unlike in a cluster, a next word starting with "-" is not taken as the value: "--level -5"
  // leaves level without one, while "--level=-5" passes "-5". "--level=" passes an empty string,
  // not null.
  void long_option(const char *word) {
    const char *name = word + 2;
    const char *eq = strchr(name, '=');
    size_t len = eq ? static_cast<size_t>(eq - name) : strlen(name);
    const cmdline_option *row = find_long(table, name, len);
    if (!row) {
      report(CMDLINE_UNKNOWN, nullptr, word);
    } else if (!row->value_name) {
      if (eq)
        report(CMDLINE_UNEXPECTED_VALUE, nullptr, word);
      else
        report(cmdline_plain_id(row), row, nullptr);
    } else if (eq) {
      report(cmdline_plain_id(row), row, eq + 1);
    } else if (const char *next = next_word(); next && next[0] != '-') {
      ++i;
      report(cmdline_plain_id(row), row, next);
    } else if (value_optional(row)) {
      report(cmdline_plain_id(row), row, nullptr);
    } else {
      report(CMDLINE_MISSING_VALUE, nullptr, word);
    }
  }

  // After "--" every word is an argument, even another "--".
  void run() {
    bool options = true;
    for (i = 1; i < argc; ++i) {
      const char *word = argv[i];
      if (!options || word[0] != '-') {
        report(CMDLINE_ARGUMENT, nullptr, word);
      } else if (strcmp(word, "--") == 0) {
        options = false;
      } else if (word[1] == 0) {
        // A lone "-" is skipped.
      } else if (word[1] == '-') {
        long_option(word);
      } else {
        cluster(word);
      }
    }
  }
};

}  // namespace

// Callbacks run in word order before this returns, and an error report does not stop the parse.
void cmdline_parse(int argc, char **argv, const cmdline_option *table, cmdline_callback callback,
                   void *context) {
  Parser parser{argc, argv, table, callback, context, 1};
  parser.run();
}

// A row's id doubles as its short letter, so rows whose id is no letter are passed over.
const cmdline_option *cmdline_find_short(const cmdline_option *table, int c) {
  for (const cmdline_option *row = table; !cmdline_table_end(row); ++row) {
    unsigned id = cmdline_plain_id(row);
    if (cmdline_short_letter(id) && id == static_cast<unsigned>(c)) return row;
  }
  return nullptr;
}

// Counts characters, not bytes, without the leading dashes: "level" with value name "NUM" gives 5
// + 1 + 3 = 9.
int cmdline_option_width(const cmdline_option *row) {
  if (!row->long_name) return 0;
  size_t width = MbsLen(row->long_name);
  if (row->value_name) width += 1 + MbsLen(row->value_name);
  return static_cast<int>(width);
}
