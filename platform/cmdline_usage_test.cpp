/*
 * Checks the usage text, the version line, the common option handling and the option collector.
 * Printed text is caught in a memory stream and compared whole. Calls that end the process run as
 * gtest exit or death tests in a child process, which are judged by exit status and error output.
 * The collector test runs a full command line through the parser and then walks the lists it
 * filled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/variable.h"

namespace {

// The last test refers to the help row by its index 1, so the order of the rows matters.
const cmdline_option kTable[] = {
    {0, nullptr, nullptr, "Common options:"},
    {'h', "help", nullptr, "show help and quit"},
    {0, nullptr, nullptr, nullptr},
};

// Has a directory part so that the usage line proves it is cut off. The array is writable because
// argv holds char pointers.
char kProgram[] = "/usr/sbin/prog";
char *kArgv[] = {kProgram, nullptr};

// "help" is 4 wide but the column is at least 5, so 5 + 2 - 4 = 3 blanks follow it.
const std::string kListing = "Common options:\n  -h, --help   show help and quit\n";
const std::string kNotices =
    "Copyright (C) the trov developers. All rights reserved.\n"
    "To report issues, please visit https://trov.example.org/support\n";

// Fills just argc, argv and the table; the texts and both lists stay null until a test sets them.
cmdline_context context() {
  return {1, kArgv, kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

std::string usage_of(const cmdline_context &ctx) {
  char *text = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&text, &len);
  cmdline_print_usage(stream, &ctx);
  fclose(stream);
  std::string out(text, len);
  free(text);
  return out;
}

TEST(CmdlineUsage, PrintsTheBaseNameListingAndNotices) {
  cmdline_context ctx = context();
  // Optional texts that are null leave no line behind. The empty line after the usage line and the
  // one after the listing are printed regardless.
  EXPECT_EQ(usage_of(ctx), "Usage: prog [OPTIONS..]\n\n" + kListing + "\n" + kNotices);

  ctx.description = "Demo program";
  ctx.after_options = "After the options";
  ctx.trailing = "The end";
  // The description follows the usage line directly, while the texts after the options and at the
  // end each bring an empty line before them.
  EXPECT_EQ(usage_of(ctx), "Usage: prog [OPTIONS..]\nDemo program\n\n" + kListing +
                               "\nAfter the options\n\n" + kNotices + "\nThe end\n");
}

// A format replaces the default when it reads exactly one string. %d reads another type, a second
// %s reads an argument that is not passed, and %n writes through one.
TEST(CmdlineUsage, OwnUsageLineOnlyWhenItReadsTheProgramName) {
  cmdline_context ctx = context();
  struct Case {
    const char *format;
    std::string first_line;
  };
  const Case cases[] = {
      {"Run %s with care", "Run prog with care"},
      {"Run %d", "Usage: prog [OPTIONS..]"},
      {"Run %s %s", "Usage: prog [OPTIONS..]"},
      {"Run %n", "Usage: prog [OPTIONS..]"},
  };
  for (const Case &c : cases) {
    ctx.usage_format = c.format;
    std::string out = usage_of(ctx);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.format;
  }
}

// Unlike the usage line, this one keeps the directory part.
TEST(CmdlineUsage, VersionLineShowsThePathAsGiven) {
  char *text = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&text, &len);
  cmdline_print_version(stream, "./bin/prog");
  fclose(stream);
  EXPECT_EQ(std::string(text, len), "./bin/prog (trov) 1.2.5.?\n");
  free(text);
}

// Puts the program name in front, since parsing starts at argv[1]. The call returns to the test
// only if no option or word is reported.
void parse_common(std::vector<const char *> words) {
  words.insert(words.begin(), "prog");
  cmdline_parse_common(static_cast<int>(words.size()), const_cast<char **>(words.data()),
                       "description", nullptr, nullptr);
}

// The words after the first option would end in status 64 if they were reached, so status 0 shows
// that the process ended before them.
TEST(CmdlineCommon, HelpAndVersionExitZeroAtTheFirstOption) {
  EXPECT_EXIT(parse_common({"-h", "--bogus"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse_common({"--version", "extra"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse_common({"-vh"}), testing::ExitedWithCode(0), "");
}

// The second value is a pattern looked for in the error output. For "-xh" the report names "-x"
// alone, and the valid h behind it no longer counts because the process has already ended.
TEST(CmdlineCommon, CommandLineErrorsExitWithSixtyFour) {
  const std::pair<std::vector<const char *>, const char *> cases[] = {
      {{"--bogus", "-h"}, "--bogus"}, {{"-xh"}, "-x"}, {{"word"}, "word"}, {{"--", "-h"}, "-h"},
      {{"--help=yes"}, "--help=yes"},
  };
  for (const auto &[words, reported] : cases)
    EXPECT_EXIT(parse_common(words), testing::ExitedWithCode(64), reported);
}

// Neither an empty command line nor a lone "-" causes a callback, so nothing ends the process.
TEST(CmdlineCommon, NoOptionsReturns) {
  parse_common({});
  parse_common({"-"});
}

// 'x' is neither a common option nor a reserved id, so it reaches the default case.
TEST(CmdlineCommon, ForeignIdAborts) {
  cmdline_context ctx = context();
  EXPECT_DEATH(cmdline_handle_common_option('x', nullptr, &ctx), "");
}

// Owns both lists, each created with the release function for its items. The destructor also runs
// when a failed ASSERT leaves the test early. Copying the object would free the lists twice.
struct Collected {
  struct_list *variables =
      ListNew("variables", [](void *v) { VariableFree(static_cast<variable *>(v)); });
  struct_list *arguments = ListNew("arguments", free);
  ~Collected() {
    ListFree(variables);
    ListFree(arguments);
  }
};

TEST(CmdlineCollect, GenericOptionsBecomeVariablesAndWordsArguments) {
  // The flag on "tag" is cleared before the callback, so that row too arrives with id 0 and
  // becomes a variable.
  const cmdline_option table[] = {
      {0, nullptr, nullptr, "Generic options:"},
      {0, "scan", nullptr, "scan"},
      {0, "no-cache", nullptr, "do not cache"},
      {0, "name", "TEXT", "a name"},
      {0 | CMDLINE_OPTIONAL_VALUE, "tag", "TEXT", "a tag"},
      {'h', "help", nullptr, "help"},
      {0, nullptr, nullptr, nullptr},
  };
  // "--scan" takes no value, so "one" is a free word. "--tag" does not take the "--" after it as
  // its value; that word still ends the options, and "-h" becomes an argument instead of printing
  // help.
  const char *words[] = {"prog", "--scan", "one", "--no-cache", "--name=x y", "--tag", "--", "-h"};
  Collected lists;
  cmdline_context ctx{8,
                      const_cast<char **>(words),
                      table,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr,
                      lists.variables,
                      lists.arguments};
  cmdline_parse(8, const_cast<char **>(words), table, cmdline_collect_option, &ctx);

  // Must stop the test on a mismatch, because the code below takes exactly four items without
  // looking for the end.
  ASSERT_EQ(ListCount(lists.variables), 4u);
  list_item *item = ListFirst(lists.variables);
  // Holds item by reference, so each call returns the current variable and moves on. The checks
  // therefore have to follow the order of the command line.
  auto next = [&item] {
    auto *var = static_cast<variable *>(ListItemData(item));
    item = ListNext(item);
    return var;
  };
  variable *scan = next();
  EXPECT_STREQ(scan->name, "scan");
  EXPECT_TRUE(VariableTypeMatches(VARIABLE_BOOL, scan));
  EXPECT_TRUE(VariableIsTrue(scan));
  variable *cache = next();
  // The "no-" prefix is gone from the name and lives on as the value false.
  EXPECT_STREQ(cache->name, "cache");
  EXPECT_TRUE(VariableTypeMatches(VARIABLE_BOOL, cache));
  EXPECT_FALSE(VariableIsTrue(cache));
  variable *name = next();
  EXPECT_STREQ(name->name, "name");
  EXPECT_STREQ(VariableGetString(name), "x y");
  variable *tag = next();
  EXPECT_STREQ(tag->name, "tag");
  EXPECT_FALSE(VariableHasValue(tag));

  ASSERT_EQ(ListCount(lists.arguments), 2u);
  EXPECT_STREQ(static_cast<char *>(ListItemData(ListFirst(lists.arguments))), "one");
  EXPECT_STREQ(static_cast<char *>(ListItemData(ListLast(lists.arguments))), "-h");
}

TEST(CmdlineCollect, OtherIdsGoToTheCommonTail) {
  Collected lists;
  cmdline_context ctx = context();
  ctx.variables = lists.variables;
  ctx.arguments = lists.arguments;
  EXPECT_EXIT(cmdline_collect_option(CMDLINE_UNKNOWN, nullptr, "--what", &ctx),
              testing::ExitedWithCode(64), "--what");
  // The row is passed, but the id is not 0, so no variable is made and the usage is printed.
  EXPECT_EXIT(cmdline_collect_option('h', &kTable[1], nullptr, &ctx), testing::ExitedWithCode(0),
              "");
  // Without a list to collect them, free words are reported as errors.
  ctx.arguments = nullptr;
  EXPECT_EXIT(cmdline_collect_option(CMDLINE_ARGUMENT, nullptr, "stray", &ctx),
              testing::ExitedWithCode(64), "stray");
}

}  // namespace
