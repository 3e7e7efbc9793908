/*
 * Runs the parser and the help printer on small option tables and compares the outcome with
 * expected text. For the parser, the callback turns its arguments into a short string, so a whole
 * run becomes a list of strings whose order counts. For the printers, a memory stream takes the
 * place of the output file and the tests compare the exact bytes, padding included. Aborts are
 * checked with death tests, which run the statement in a child process. The locale is process-wide
 * state, so the test that changes it puts the old one back.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Above 255, so the row has no short letter; the parse helper shows it in hex as 12c.
constexpr int kLongOnly = 300;

// Meant for parsing: the help printer would abort at the 'f' row, which has a value but no long
// name. The heading row has id 0 as well, but its help text keeps it from ending the table.
const cmdline_option kTable[] = {
    {0, nullptr, nullptr, "Common options:"},
    {'h', "help", nullptr, "show help and quit"},
    {'v', "version", nullptr, "show version information and quit"},
    {'o', "output", "FILE", "write to FILE"},
    {'c' | CMDLINE_OPTIONAL_VALUE, "color", "WHEN", "colour the output"},
    {'q' | CMDLINE_HIDDEN, "quiet", nullptr, "say nothing"},
    {'f', nullptr, "VALUE", nullptr},  // short-only with a value: parsed, never printed
    {'x', nullptr, nullptr, "extra"},
    {kLongOnly, "long-only", nullptr, nullptr},
    {0, nullptr, nullptr, nullptr},
};

// One callback as text: the id (a letter, or the reserved id in hex), the
// row's long name and the value.
std::vector<std::string> parse(std::vector<const char *> words,
                               const cmdline_option *table = kTable) {
  // The parser starts at argv[1], so a program name has to fill the first place. An empty word
  // list then gives argc 1.
  words.insert(words.begin(), "prog");
  // No null pointer closes this array; argc is what bounds the walk.
  std::vector<char *> argv;
  // The cast only serves the char ** parameter. The words are string literals, so nothing may
  // write through these pointers.
  for (const char *w : words) argv.push_back(const_cast<char *>(w));
  std::vector<std::string> calls;
  // A lambda without captures converts to the plain function pointer the parser takes, which is
  // why the result list travels through the context pointer.
  cmdline_parse(
      static_cast<int>(argv.size()), argv.data(), table,
      [](unsigned id, const cmdline_option *row, const char *value, void *context) {
        char idtext[16];
        // The range test must come first, as isprint is undefined for values outside unsigned char
        // other than EOF. Id 0 is not printable and comes out as "0"; a free argument comes out as
        // "ffffff0".
        if (id < 256 && isprint(static_cast<int>(id)))
          snprintf(idtext, sizeof idtext, "%c", static_cast<char>(id));
        else
          snprintf(idtext, sizeof idtext, "%x", id);
        std::string call = idtext;
        // A reserved id has no row and gets no brackets, while a row without a long name gives
        // empty ones: "x[]" against "ffffff1=-z".
        call += row ? std::string("[") + (row->long_name ? row->long_name : "") + "]" : "";
        // A missing value adds nothing but an empty one adds "=", so "--output=" gives
        // "o[output]=" and a bare "-c" gives "c[color]".
        call += value ? std::string("=") + value : "";
        static_cast<std::vector<std::string> *>(context)->push_back(call);
      },
      &calls);
  return calls;
}

using Calls = std::vector<std::string>;

TEST(CmdlineParse, ReportsOptionsValuesAndWordsInOrder) {
  struct Case {
    std::vector<const char *> words;
    Calls want;
  };
  // Left the words, right the expected calls. An unknown letter is reported alone and the cluster
  // goes on: "-xzv" gives x, then "-z", then v. A missing value reports the whole word instead, so
  // "-xo" gives x and then "-xo". A lone "-" causes no call, and after "--" even a second "--" is
  // a free word.
  const Case cases[] = {
      {{}, {}},
      {{"-vh"}, {"v[version]", "h[help]"}},
      {{"--", "-h"}, {"ffffff0=-h"}},
      {{"--", "--", "x"}, {"ffffff0=--", "ffffff0=x"}},
      {{"-"}, {}},
      {{"word", "--version"}, {"ffffff0=word", "v[version]"}},
      {{"--help=yes"}, {"ffffff3=--help=yes"}},
      {{"--help="}, {"ffffff3=--help="}},
      {{"-z"}, {"ffffff1=-z"}},
      {{"-xzv"}, {"x[]", "ffffff1=-z", "v[version]"}},
      {{"--bogus=1"}, {"ffffff1=--bogus=1"}},
      {{"--hel"}, {"ffffff1=--hel"}},
      {{"--helpx"}, {"ffffff1=--helpx"}},
      {{"--quiet", "-q"}, {"q[quiet]", "q[quiet]"}},
      {{"--long-only"}, {"12c[long-only]"}},
      // Short options with a value: the rest of the cluster, else the next
      // word whatever it looks like.
      {{"-ofile"}, {"o[output]=file"}},
      {{"-ov"}, {"o[output]=v"}},
      {{"-xofile", "-v"}, {"x[]", "o[output]=file", "v[version]"}},
      {{"-f", "-x"}, {"f[]=-x"}},
      {{"-o"}, {"ffffff2=-o"}},
      {{"-xo"}, {"x[]", "ffffff2=-xo"}},
      {{"-c"}, {"c[color]"}},
      {{"-c", "-x"}, {"c[color]=-x"}},
      // Long options with a value: after "=", else a next word that is not
      // an option.
      {{"--output=a=b"}, {"o[output]=a=b"}},
      {{"--output="}, {"o[output]="}},
      {{"--output", "f"}, {"o[output]=f"}},
      {{"--output", "-x"}, {"ffffff2=--output", "x[]"}},
      {{"--output", "-"}, {"ffffff2=--output"}},
      {{"--output"}, {"ffffff2=--output"}},
      {{"--color", "-x"}, {"c[color]", "x[]"}},
      {{"--color=always"}, {"c[color]=always"}},
  };
  for (const Case &c : cases) {
    // Rebuilt as text so that a failed case shows its command line; the loop then carries on with
    // the next case.
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    EXPECT_EQ(parse(c.words), c.want) << "words: " << line;
  }
}

// Both 'a' rows match once the flag bits are cleared, so the hidden first one wins. The heading
// does not stop the search, but the empty row does, which puts 'b' out of reach.
TEST(CmdlineParse, FindsShortLettersInTableOrderUpToTheEnd) {
  const cmdline_option table[] = {
      {'a' | CMDLINE_HIDDEN, "first", nullptr, nullptr},
      {'a', "second", nullptr, nullptr},
      {0, nullptr, nullptr, "heading"},
      {0, nullptr, nullptr, nullptr},
      {'b', "after-end", nullptr, nullptr},
  };
  EXPECT_EQ(cmdline_find_short(table, 'a'), &table[0]);
  EXPECT_EQ(cmdline_find_short(table, 'b'), nullptr);
  // Heading rows have id 0, so a search for 0 must not return one of them.
  EXPECT_EQ(cmdline_find_short(table, 0), nullptr);
  // The parser has to stop at the same row, for long names as well as for letters.
  EXPECT_EQ(parse({"--after-end", "-b"}, table), (Calls{"ffffff1=--after-end", "ffffff1=-b"}));
}

// A long name is enough to keep an id-0 row from ending the table. The callback gets id 0 with
// that row, which is how the collector tells generic options apart.
TEST(CmdlineParse, GenericLongOptionsHaveIdZero) {
  const cmdline_option table[] = {
      {0, nullptr, nullptr, "Generic:"},
      {0, "define", "NAME", "set NAME"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(parse({"--define=x", "--define", "y"}, table), (Calls{"0[define]=x", "0[define]=y"}));
}

// Runs a print function on a memory stream and returns what it wrote. The untyped argument lets
// one helper serve printers with different parameters.
std::string captured(void (*print)(FILE *, const void *), const void *arg) {
  char *text = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&text, &len);
  print(stream, arg);
  // The stream must be closed before text and len are read, because they are only brought up to
  // date by a flush or close. The buffer then belongs to the caller, hence the free below.
  fclose(stream);
  std::string out(text, len);
  free(text);
  return out;
}

std::string help_of(const cmdline_option *table) {
  return captured(
      [](FILE *s, const void *t) { cmdline_print_help(static_cast<const cmdline_option *>(t), s); },
      table);
}

std::string wrapped(const char *text, int indent) {
  // Packs both parameters behind the single pointer that captured passes on. The object lives on
  // this stack frame, which outlasts the call.
  struct Args {
    const char *text;
    int indent;
  } args{text, indent};
  return captured(
      [](FILE *s, const void *a) {
        auto *args = static_cast<const Args *>(a);
        cmdline_print_wrapped(s, args->text, args->indent);
      },
      &args);
}

// n must not be negative: the cast would turn it into a huge length.
std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

TEST(CmdlineHelp, ListsVisibleRowsInAColumnAfterTheWidestOption) {
  const cmdline_option table[] = {
      {0, nullptr, nullptr, "Common options:"},
      {'h', "help", nullptr, "show help and quit"},
      {'o', "output", "FILE", "write to FILE"},
      {'q' | CMDLINE_HIDDEN, "a-hidden-option-wider-than-all", nullptr, "never shown"},
      {'x', nullptr, nullptr, "extra"},
      {kLongOnly, "long-only", nullptr, nullptr},
      {0, nullptr, nullptr, nullptr},
  };
  // The hidden row's 30 characters still set the width of the column.
  const int w = 30;
  // Padding is the column width plus 2, less the option's own width without dashes. "help" is 4
  // wide and gets 28 blanks, "output=FILE" is 11 wide and gets 21, and a short-only row counts as
  // 0 and gets 32.
  std::string want = "Common options:\n";
  want += "  -h, --help" + blanks(w + 2 - 4) + "show help and quit\n";
  want += "  -o, --output=FILE" + blanks(w + 2 - 11) + "write to FILE\n";
  want += "  -x  " + blanks(w + 2) + "extra\n";
  // A row without help text is still padded, so the line ends in 23 blanks.
  want += "      --long-only" + blanks(w + 2 - 9) + "\n";
  EXPECT_EQ(help_of(table), want);
}

// "ab" is 2 wide, but the width starts at 5, which leaves 5 + 2 - 2 = 5 blanks.
TEST(CmdlineHelp, NarrowTablesUseAColumnOfAtLeastFive) {
  const cmdline_option table[] = {
      {'a', "ab", nullptr, "first"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(help_of(table), "  -a, --ab" + blanks(5) + "first\n");
}

// The width of 50 puts the help column at 60, leaving 19 characters. The first text has 21, so it
// moves to the next line at 52 + 2 = 54; the second has 14 and stays beside its option.
TEST(CmdlineHelp, FiftyCharacterNameMovesLongHelpToTheNextLine) {
  const std::string name(50, 'n');
  const cmdline_option table[] = {
      {'l', name.c_str(), nullptr, "help text of 22 chars"},
      {'s', "s", nullptr, "fits beside it"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_EQ(help_of(table), "  -l, --" + name + blanks(2) + "\n" + blanks(54) +
                                "help text of 22 chars\n" + "  -s, --s" + blanks(51) +
                                "fits beside it\n");
}

// The row has to be visible to get there, since hidden rows are skipped before the check.
TEST(CmdlineHelp, ShortOnlyOptionWithAValueAborts) {
  const cmdline_option table[] = {
      {'f', nullptr, "VALUE", "value"},
      {0, nullptr, nullptr, nullptr},
  };
  EXPECT_DEATH(help_of(table), "");
}

// In the second case the last blank within 30 characters is at index 21, so 22 characters
// including that blank stay on the first line. The 160 characters split into 79, 77 and 4, because
// the indent grows from 0 to 2 once and then stays.
TEST(CmdlineHelp, WrapsAfterTheLastBlankThatFitsOrCutsHard) {
  const std::string x35(35, 'x');
  const std::string x160(160, 'x');
  struct Case {
    std::string text;
    int indent;
    std::string want;
  };
  // indent 49 leaves 30 characters; continuation lines are indented by 51.
  const Case cases[] = {
      {"short", 49, "short"},
      {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddd", 49,
       "aaaaaaaaaa bbbbbbbbbb \n" + blanks(51) + "cccccccccc dddd"},
      {x35, 49, x35.substr(0, 30) + "\n" + blanks(51) + x35.substr(30)},
      // A blank at the very start is no place to break.
      {" " + x35, 49, " " + x35.substr(0, 29) + "\n" + blanks(51) + x35.substr(29)},
      // Only the first continuation adds two columns.
      {x160, 0,
       x160.substr(0, 79) + "\n" + blanks(2) + x160.substr(79, 77) + "\n" + blanks(2) +
           x160.substr(156)},
      // No room beside the option: the text starts on the next line.
      {x35.substr(0, 30), 60,
       "\n" + blanks(54) + x35.substr(0, 25) + "\n" + blanks(54) + x35.substr(0, 5)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(wrapped(c.text.c_str(), c.indent), c.want) << c.text << " at " << c.indent;
}

TEST(CmdlineHelp, WrapsAtMostFiveHundredElevenCharacters) {
  const std::string long_text(600, 'y');
  std::string out = wrapped(long_text.c_str(), 0);
  size_t ys = 0;
  // Counting just the letters leaves out the line breaks and indents that wrapping adds.
  for (char ch : out) ys += ch == 'y';
  EXPECT_EQ(ys, 511u);
}

// Widths and wrapping count characters of the locale's encoding.
TEST(CmdlineHelp, CountsCharactersInTheLocaleEncoding) {
  // Copied into a string because a later setlocale call may overwrite the text it returned.
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  ASSERT_TRUE(setlocale(LC_CTYPE, "C.UTF-8"));
  const cmdline_option row = {'g', "gr\u00f6\u00dfe", "W\u00c4RT", nullptr};
  // Five characters, "=" and four more make 10, although the UTF-8 text takes 13 bytes.
  EXPECT_EQ(cmdline_option_width(&row), 10);
  std::string umlauts;
  for (int k = 0; k < 32; ++k) umlauts += "\xc3\xa4";
  // With room for 30 characters, the first 30 of the 32 umlauts fit, which is 60 bytes.
  EXPECT_EQ(wrapped(umlauts.c_str(), 49),
            umlauts.substr(0, 60) + "\n" + blanks(51) + umlauts.substr(60));
  // The byte 0xff cannot occur in UTF-8. Wrapping then prints nothing, while measuring an option
  // name aborts.
  EXPECT_EQ(wrapped("bad \xff byte", 0), "");
  const cmdline_option bad = {'b', "bad\xff", nullptr, nullptr};
  EXPECT_DEATH(cmdline_option_width(&bad), "");
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
