/*
 * Exercises variables from construction to release: ownership of values, type matching, reading,
 * copying, renaming, comparing and use in a name-ordered tree. Variables come in two sorts here.
 * Those from the constructors own heap memory and have to be released, while records over a local
 * buffer or pointer are plain locals that must not go to VariableFree. The last test expects the
 * program to abort on invalid or caller-owned types.
 */
#include "platform/variable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/btree.h"

namespace {

// VariableFree calls free on the value, so a string value must come from malloc and cannot be a
// literal.
char *heap_text(const char *s) { return strdup(s); }

// A list that owns its variables, as settings readers build them.
struct VarList {
  struct_list *list = ListNew("vars", [](void *v) { VariableFree(static_cast<variable *>(v)); });
  ~VarList() { ListFree(list); }
  VarList &add(variable *var) {
    EXPECT_NE(var, nullptr);
    ListAppend(list, var);
    return *this;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (list_item *i = ListFirst(list); i; i = ListNext(i))
      out.push_back(static_cast<variable *>(ListItemData(i))->name);
    return out;
  }
  variable *find(const char *name) {
    return static_cast<variable *>(ListFind(list, name, find_variable_by_name));
  }
};

variable *new_int(const char *name, int v) { return VariableNewInt(name, VariableAllocInt(v), 0); }
variable *new_long(const char *name, long v) { return VariableNewLong(name, VariableAllocLong(v), 0); }
variable *new_bool(const char *name, int v) { return VariableNewBool(name, VariableAllocInt(v), 0); }
variable *new_text(const char *name, const char *v) {
  return VariableNewString(name, heap_text(v), 0);
}

TEST(Variable, ConstructorsOwnOrDropTheirValue) {
  // Leak checking proves that every value handed over is freed.
  struct Case {
    const char *what;
    variable *var;
    bool made;
    int has_value;
  } cases[] = {
      {"int with value", VariableNewInt("n", VariableAllocInt(4), 0), true, 1},
      {"int missing value", VariableNewInt("n", nullptr, 0), false, 0},
      {"int no-value flag", VariableNewInt("n", nullptr, 1), true, 0},
      {"int no-value flag, value freed", VariableNewInt("n", VariableAllocInt(4), 1), true, 0},
      {"bool", VariableNewBool("b", VariableAllocInt(1), 0), true, 1},
      {"string", VariableNewString("s", heap_text("x"), 0), true, 1},
      {"string no-value flag", VariableNewString("s", heap_text("x"), 1), true, 0},
      {"long", VariableNewLong("l", VariableAllocLong(5), 0), true, 1},
      {"no name", VariableNewLong(nullptr, VariableAllocLong(5), 0), false, 0},
  };
  // A constructor that gives no variable has already freed the value it got, so nothing is left to
  // release when c.var is null, and has_value is not looked at.
  for (const Case &c : cases) {
    EXPECT_EQ(c.var != nullptr, c.made) << c.what;
    if (!c.var) continue;
    EXPECT_EQ(VariableHasValue(c.var), c.has_value) << c.what;
    VariableFree(c.var);
  }
  VariableFree(nullptr);
}

TEST(Variable, TypeMatches) {
  char buf[4] = "";
  char *ref = nullptr;
  variable caller_buf{"b", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable caller_ref{"r", nullptr, VARIABLE_STRING_REF, &ref, 0};
  variable *i = new_int("i", 1), *l = new_long("l", 1), *b = new_bool("b", 1),
           *s = new_text("s", "x");
  // Ordered by type code, so by_type[t] has type t + 1 and matches the columns below; this is why
  // the long comes last.
  const variable *by_type[] = {i, b, s, &caller_buf, &caller_ref, l};
  // Row: target code 0..7; column: variable type 1..6.
  const int expected[8][6] = {
      {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
      {0, 0, 1, 1, 1, 0}, {0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0},
  };
  // Codes 0 and 7 lie just outside the valid range and must match nothing. Row 4, the fixed
  // buffer, takes types 3, 4 and 5, while rows 3 and 5 take only their own type.
  for (int code = 0; code < 8; ++code)
    for (int t = 0; t < 6; ++t)
      EXPECT_EQ(VariableTypeMatches(code, by_type[t]), expected[code][t]) << code << "/" << t + 1;
  for (variable *v : {i, l, b, s}) VariableFree(v);
}

TEST(Variable, Accessors) {
  char buf[8] = "fixed";
  char *ref = heap_text("referenced");
  variable caller_buf{"b", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable caller_ref{"r", nullptr, VARIABLE_STRING_REF, &ref, 0};
  // The 5000000000 cases need a 64-bit long; they are clamped in as_int and whole in as_long. A
  // boolean holding 3 is true, yet reads as 0 through both number accessors.
  struct Case {
    variable *var;
    int as_int;
    long as_long;
    const char *text;
    int is_true;
  } cases[] = {
      {new_int("i", -7), -7, -7, nullptr, 0},
      {new_long("big", 5000000000L), INT_MAX, 5000000000L, nullptr, 0},
      {new_long("small", -5000000000L), INT_MIN, -5000000000L, nullptr, 0},
      {VariableNewLong("none", nullptr, 1), 0, 0, nullptr, 0},
      {new_bool("yes", 3), 0, 0, nullptr, 1},
      {new_bool("no", 0), 0, 0, nullptr, 0},
      {VariableNewBool("unset", nullptr, 1), 0, 0, nullptr, 0},
      {new_text("s", "text"), 0, 0, "text", 0},
      {&caller_buf, 0, 0, "fixed", 0},
      {&caller_ref, 0, 0, "referenced", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VariableGetInt(c.var), c.as_int) << c.var->name;
    EXPECT_EQ(VariableGetLong(c.var), c.as_long) << c.var->name;
    // For an owned string, text points into the variable's value, so it is compared before
    // VariableFree below.
    const char *text = VariableGetString(c.var);
    EXPECT_STREQ(text, c.text) << c.var->name;
    EXPECT_EQ(VariableIsTrue(c.var), c.is_true) << c.var->name;
    // A null name_copy marks the two records over caller memory, on which VariableFree would
    // abort.
    if (c.var->name_copy) VariableFree(c.var);
  }
  free(ref);
}

TEST(Variable, DupGivesOwnCopies) {
  char buf[8] = "fixed";
  char *ref = heap_text("referenced");
  variable caller_buf{"b", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable caller_ref{"r", nullptr, VARIABLE_STRING_REF, &ref, 0};
  // 1L << 40 does not fit a 32-bit int, so a copy made through int would show. The last entry has
  // a type but no value.
  variable *owned[] = {new_int("i", 4), new_long("l", 1L << 40), new_bool("t", 1),
                       new_text("s", "x"), VariableNewString("e", nullptr, 1)};
  std::vector<const variable *> sources(owned, owned + 5);
  sources.push_back(&caller_buf);
  sources.push_back(&caller_ref);
  for (const variable *src : sources) {
    variable *dup = VariableDup(src);
    ASSERT_NE(dup, nullptr) << src->name;
    EXPECT_STREQ(dup->name, src->name);
    // Both sides are plain char pointers, so this compares addresses: the copy must have a name of
    // its own.
    EXPECT_NE(dup->name, src->name);
    // Relies on the three text kinds having the adjacent codes 3, 4 and 5.
    bool text = src->type >= VARIABLE_STRING && src->type <= VARIABLE_STRING_REF;
    EXPECT_EQ(dup->type, text ? VARIABLE_STRING : src->type) << src->name;
    // A reference to a null pointer has a value but no text, and its copy has no value; the extra
    // condition on the text allows for that.
    EXPECT_EQ(VariableHasValue(dup), VariableHasValue(src) && (!text || VariableGetString(src)))
        << src->name;
    if (VariableHasValue(dup)) {
      EXPECT_NE(dup->value, src->value);
      // dup comes first because VariableEqual goes by the type of its first argument: for texts
      // dup is type 3, while the fixed buffer or the reference in that place would abort.
      EXPECT_EQ(VariableEqual(dup, src), 1) << src->name;
    }
    VariableFree(dup);
  }
  // The copy of a reference keeps the text it had.
  variable *dup = VariableDup(&caller_ref);
  ref[0] = 'R';
  EXPECT_STREQ(VariableGetString(dup), "referenced");
  VariableFree(dup);
  for (variable *v : owned) VariableFree(v);
  free(ref);
}

TEST(Variable, Rename) {
  variable *v = new_int("old", 1);
  // The null name is refused before the old one is freed, so v still has it for the next check.
  EXPECT_EQ(VariableRename(v, nullptr), -1);
  EXPECT_STREQ(v->name, "old");
  EXPECT_EQ(VariableRename(v, "new"), 0);
  EXPECT_STREQ(v->name, "new");
  VariableFree(v);
}

TEST(Variable, Equal) {
  char buf[8] = "x";
  variable caller_buf{"b", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable *i5 = new_int("a", 5), *l5 = new_long("b", 5), *l6 = new_long("c", 6),
           *t = new_bool("d", 1), *t2 = new_bool("e", 1), *f = new_bool("f", 0),
           *sx = new_text("g", "x"), *sy = new_text("h", "y"), *none = VariableNewInt("i", nullptr, 1),
           *snone = VariableNewString("j", nullptr, 1), *one = new_int("k", 1);
  // caller_buf stands only on the b side, since as a it would abort. The pair of none with itself
  // expects 0, because a missing value equals nothing.
  struct Case {
    const variable *a, *b;
    int equal;
  } cases[] = {
      {i5, l5, 1}, {l5, i5, 1}, {l5, l6, 0}, {t, t2, 1},   {t, f, 0},       {sx, sx, 1},
      {sx, sy, 0}, {sx, &caller_buf, 1},     {i5, none, 0}, {none, none, 0}, {sx, snone, 0},
      {t, one, 0},  // a boolean is not a number
      {one, t, 0}, {t, sx, 0}, {sx, t, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(VariableEqual(c.a, c.b), c.equal) << c.a->name << c.b->name;
  for (variable *v : {i5, l5, l6, t, t2, f, sx, sy, none, snone, one}) VariableFree(v);
}

TEST(Variable, NameOrderedTree) {
  btree *tree = BtreeNew("vars", VariableCmp, [](void *v) { VariableFree(static_cast<variable *>(v)); });
  for (const char *name : {"m", "a", "z"}) ASSERT_EQ(BtreeInsert(tree, new_int(name, 1), 1), 0);
  // A second variable named a makes BtreeInsert return 1, and the lookup below then finds the new
  // value 2.
  EXPECT_EQ(BtreeInsert(tree, new_int("a", 2), 1), 1);
  // The key can be a local without a value because VariableCmp reads only the names.
  variable key{"a", nullptr, VARIABLE_INT, nullptr, 0};
  EXPECT_EQ(VariableGetInt(static_cast<variable *>(BtreeFind(tree, &key, nullptr))), 2);
  std::string order;
  for (btree_node *n = BtreeFirst(tree); n; n = BtreeNext(n))
    order += static_cast<variable *>(BtreeNodeData(n))->name;
  EXPECT_EQ(order, "amz");
  BtreeFree(tree);
}

TEST(VariableDeathTest, InvalidAndCallerOwnedTypesAbort) {
  char buf[4] = "";
  variable caller_buf{"b", nullptr, VARIABLE_FIXED_STRING, buf, sizeof buf};
  variable invalid{"x", nullptr, 7, nullptr, 0};
  // Each of these statements runs in a child process, so the abort ends only that child and the
  // next check goes on.
  EXPECT_DEATH(VariableFree(&caller_buf), "");
  EXPECT_DEATH(VariableHasValue(&invalid), "");
  // VariableDup asks VariableHasValue first, and the abort for code 7 comes from there.
  EXPECT_DEATH(VariableDup(&invalid), "");
  // Both sides count as having a value and neither is a number, so the call gets past the early
  // returns and aborts in the switch.
  EXPECT_DEATH(VariableEqual(&caller_buf, &caller_buf), "");
}

}  // namespace
