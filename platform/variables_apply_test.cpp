/*
 * Checks how variable lists fill a settings table and how they are put, moved and merged by name.
 * Test data is described by makers, callables that build a new heap variable on each call, so a
 * table of cases owns no variables itself. The lists release their variables through free_var,
 * while a variable handed back outside a list is freed by the test. Outcomes are compared as a
 * single text, which reveals unwanted changes along with the wanted ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/variable.h"

namespace {

void free_var(void *v) { VariableFree(static_cast<variable *>(v)); }

using Maker = std::function<variable *()>;

// The value is allocated inside the lambda, so two calls of one maker never share it. Only the
// name pointer is captured, so the name must outlive the maker; the literals used here do.
Maker int_var(const char *name, int v) {
  return [=] { return VariableNewInt(name, VariableAllocInt(v), 0); };
}
Maker long_var(const char *name, long v) {
  return [=] { return VariableNewLong(name, VariableAllocLong(v), 0); };
}
Maker bool_var(const char *name, int v) {
  return [=] { return VariableNewBool(name, VariableAllocInt(v), 0); };
}
Maker text_var(const char *name, const char *v) {
  return [=] { return VariableNewString(name, strdup(v), 0); };
}
// The int and bool constructors share this signature and can be passed in. The long one takes
// another pointer type, which is why its case spells out a lambda.
Maker empty_var(variable *(*ctor)(const char *, int *, int), const char *name) {
  return [=] { return ctor(name, nullptr, 1); };
}
Maker empty_text(const char *name) {
  return [=] { return VariableNewString(name, nullptr, 1); };
}

// Receives the values that the table writes. The numbers start at -1 so that a 0 stored for a
// variable without a value can be told from a field nobody touched.
struct Settings {
  int count = -1;
  long limit = -1;
  int enabled = -1;
  // Eight bytes put the limit at seven characters: "1234567" fits and "12345678" is refused.
  char label[8] = "init";
  // This has to be heap memory, because filling a VARIABLE_STRING_REF record frees the text it
  // replaces. The destructor then frees whichever text is current.
  char *path = strdup("old");
  int ignored = -1;
  ~Settings() { free(path); }

  // A null path is shown as "(none)", since appending a null char pointer to a string is
  // undefined. An empty label leaves two spaces in a row, as the "no values" case expects.
  std::string str() const {
    return std::to_string(count) + " " + std::to_string(limit) + " " + std::to_string(enabled) +
           " " + label + " " + (path ? path : "(none)") + " " + std::to_string(ignored);
  }
};

TEST(VariablesApply, FillsTableAndRefusesWhatDoesNotFit) {
  // Equals str() of a new Settings, so a case expecting it proves that the refusal changed no
  // field.
  const char *kUntouched = "-1 -1 -1 init old -1";
  struct Case {
    const char *what;
    std::vector<Maker> vars;
    const char *failed;  // name of the refused record, "" for none
    const char *settings;
  } cases[] = {
      {"all kinds",
       {int_var("count", 3), long_var("limit", 5000000000L), bool_var("enabled", 1),
        text_var("label", "abc"), text_var("path", "/x"), int_var("other", 1), int_var("skip", 9)},
       "",
       "3 5000000000 1 abc /x -1"},
      {"numbers convert", {long_var("count", 7), int_var("limit", -2)}, "", "7 -2 -1 init old -1"},
      {"int limits fit", {long_var("count", -2147483648L)}, "", "-2147483648 -1 -1 init old -1"},
      {"long above int", {long_var("count", 5000000000L)}, "count", kUntouched},
      {"long below int", {long_var("count", -2147483649L)}, "count", kUntouched},
      {"text to int", {text_var("count", "3")}, "count", kUntouched},
      {"bool to int", {bool_var("count", 1)}, "count", kUntouched},
      {"int to bool", {int_var("enabled", 1)}, "enabled", kUntouched},
      {"int to text", {int_var("label", 1)}, "label", kUntouched},
      {"bool to string pointer", {bool_var("path", 1)}, "path", kUntouched},
      {"text fills buffer", {text_var("label", "1234567")}, "", "-1 -1 -1 1234567 old -1"},
      {"text longer than buffer", {text_var("label", "12345678")}, "label", kUntouched},
      {"string record", {text_var("bad", "x")}, "bad", kUntouched},
      {"no values",
       {empty_var(VariableNewInt, "count"), empty_var(VariableNewBool, "enabled"),
        empty_text("label"), empty_text("path"), [] { return VariableNewLong("limit", nullptr, 1); }},
       "",
       "0 0 0  (none) -1"},
      {"stops at first refusal",
       {int_var("count", 1), int_var("enabled", 5), int_var("limit", 9)},
       "enabled",
       "1 -1 -1 init old -1"},
      {"several records of one name", {int_var("both", 4)}, "", "4 4 -1 init old -1"},
  };
  for (const Case &c : cases) {
    // Built anew for each case, and before the table, whose records point into it.
    Settings s;
    // The "skip" and "bad" records both point at ignored, so a write through either would show up
    // as the last number. The two "both" records share targets with "count" and "limit", which
    // lets one variable fill an int and a long. The record with a null name ends the scan.
    variable table[] = {
        {"count", nullptr, VARIABLE_INT, &s.count, 0},
        {"limit", nullptr, VARIABLE_LONG, &s.limit, 0},
        {"enabled", nullptr, VARIABLE_BOOL, &s.enabled, 0},
        {"label", nullptr, VARIABLE_FIXED_STRING, s.label, sizeof s.label},
        {"path", nullptr, VARIABLE_STRING_REF, &s.path, 0},
        {"skip", nullptr, 0, &s.ignored, 0},
        {"bad", nullptr, VARIABLE_STRING, &s.ignored, 0},
        {"both", nullptr, VARIABLE_INT, &s.count, 0},
        {"both", nullptr, VARIABLE_LONG, &s.limit, 0},
        {nullptr, nullptr, 0, nullptr, 0},
    };
    struct_list *list = ListNew("vars", free_var);
    for (const Maker &make : c.vars) ListAppend(list, make());
    variable *failed = VariablesApply(list, table);
    // Success returns null, which EXPECT_STREQ would not treat as equal to "", hence the mapping.
    EXPECT_STREQ(failed ? failed->name : "", c.failed) << c.what;
    EXPECT_EQ(s.str(), c.settings) << c.what;
    ListFree(list);
  }
}

// The destructor frees both lists, so their variables are released even when a failed ASSERT
// leaves the test early.
struct Lists {
  struct_list *target = ListNew("target", free_var);
  struct_list *source = ListNew("source", free_var);
  ~Lists() {
    ListFree(target);
    ListFree(source);
  }
  // Writes the variables in list order, so a comparison checks their positions as well as their
  // values.
  static std::string contents(struct_list *list) {
    std::string out;
    for (list_item *i = ListFirst(list); i; i = ListNext(i)) {
      const variable *v = static_cast<variable *>(ListItemData(i));
      out += std::string(out.empty() ? "" : " ") + v->name + "=" +
             (v->type == VARIABLE_STRING ? VariableGetString(v) : std::to_string(VariableGetLong(v)));
    }
    return out;
  }
};

TEST(VariableLists, PutReplacesInPlaceAndMoveEmptiesSource) {
  Lists l;
  ListPutVariable(l.target, int_var("a", 1)());
  ListPutVariable(l.target, int_var("b", 2)());
  // Putting a text over an int of the same name works because ListPutVariable compares no types,
  // unlike the merge.
  ListPutVariable(l.target, text_var("a", "x")());
  EXPECT_EQ(Lists::contents(l.target), "a=x b=2");

  ListAppend(l.source, int_var("c", 3)());
  ListAppend(l.source, int_var("b", 4)());
  EXPECT_EQ(ListMoveVariables(l.target, l.source), 0);
  EXPECT_EQ(Lists::contents(l.target), "a=x b=4 c=3");
  EXPECT_EQ(ListCount(l.source), 0u);
}

// The long a=10 may replace the int a=1, as numbers match each other, and moves to the end. Then n
// is appended, and the int s meets a text and stops the merge with z still in source.
TEST(VariableLists, MergeMovesReplacedToEndAndStopsAtIncompatible) {
  Lists l;
  for (const Maker &m : {int_var("a", 1), text_var("s", "x"), int_var("b", 2)})
    ListAppend(l.target, m());
  for (const Maker &m : {long_var("a", 10), int_var("n", 5), int_var("s", 7), int_var("z", 9)})
    ListAppend(l.source, m());

  variable *refused = ListMergeVariables(l.target, l.source);
  ASSERT_NE(refused, nullptr);
  EXPECT_STREQ(refused->name, "s");
  // The refused variable was popped from source and never reached target, so neither list would
  // free it.
  VariableFree(refused);
  // The text variable that could not be replaced stays where it was.
  EXPECT_EQ(Lists::contents(l.target), "s=x b=2 a=10 n=5");
  EXPECT_EQ(Lists::contents(l.source), "z=9");

  // A second call carries on with z, because the refused variable is no longer in source.
  EXPECT_EQ(ListMergeVariables(l.target, l.source), nullptr);
  EXPECT_EQ(Lists::contents(l.target), "s=x b=2 a=10 n=5 z=9");
}

}  // namespace
