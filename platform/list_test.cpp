/*
 * Exercises the list with heap strings and a release function that logs each string before freeing
 * it. The tests compare the list's contents with the expected order and the log with the expected
 * releases, which shows who owns a datum after each operation. The log is a global shared by the
 * tests, so the fixture empties it before each one. Data handed back without release are freed by
 * the test itself.
 */
#include "platform/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Data are heap strings; releases are recorded in order.
std::vector<std::string> g_released;

void record_release(void *data) {
  // The log takes its own copy of the text, so this has to come before the free.
  g_released.push_back(static_cast<char *>(data));
  free(data);
}

int str_equal(const void *data, const void *key) {
  return strcmp(static_cast<const char *>(data), static_cast<const char *>(key));
}

// Copies with strdup because the lists under test release their data with free.
void *dup_str(void *data) { return strdup(static_cast<char *>(data)); }
// Stands for a failing copy function, to drive ListDup into its error return.
void *no_copy(void *) { return nullptr; }
int not_b(void *data) { return strcmp(static_cast<char *>(data), "b") != 0; }
int keep_if_arg_matches_first_char(void *data, unsigned long arg) {
  // The cast keeps a character above 127 from turning negative before it is compared with the
  // unsigned arg.
  return static_cast<unsigned char>(static_cast<char *>(data)[0]) == arg;
}
int drop_all(void *, unsigned long) { return 0; }

std::vector<std::string> contents(struct_list *list) {
  std::vector<std::string> out;
  for (list_item *item = ListFirst(list); item; item = ListNext(item)) {
    out.push_back(static_cast<char *>(ListItemData(item)));
  }
  return out;
}

// Walks the prev links but inserts at the front, so a sound list gives the same order as contents.
std::vector<std::string> contents_backwards(struct_list *list) {
  std::vector<std::string> out;
  for (list_item *item = ListLast(list); item; item = ListPrev(item)) {
    out.insert(out.begin(), static_cast<char *>(ListItemData(item)));
  }
  return out;
}

// Each literal is duplicated, since the list will free what it holds.
struct_list *make_list(std::initializer_list<const char *> items) {
  struct_list *list = ListNew("test", record_release);
  for (const char *s : items) ListAppend(list, strdup(s));
  return list;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { g_released.clear(); }
};

using Strings = std::vector<std::string>;

// Every way of inserting has to set both links and the count, so each case is read forwards,
// backwards and by count.
TEST_F(ListTest, InsertionsKeepBothDirectionsAndCountConsistent) {
  struct Case {
    const char *what;
    void (*build)(struct_list *);
    Strings expected;
  };
  const Case cases[] = {
      {"append", [](struct_list *l) { ListAppend(l, strdup("a")); ListAppend(l, strdup("b")); },
       {"a", "b"}},
      {"prepend", [](struct_list *l) { ListPrepend(l, strdup("a")); ListPrepend(l, strdup("b")); },
       {"b", "a"}},
      {"insert after none is append",
       [](struct_list *l) { ListAppend(l, strdup("a")); ListInsertAfter(l, nullptr, strdup("z")); },
       {"a", "z"}},
      {"insert after first",
       [](struct_list *l) {
         ListAppend(l, strdup("a"));
         ListAppend(l, strdup("c"));
         // Goes between two existing items, where neither neighbour is the sentinel.
         ListInsertAfter(l, ListFirst(l), strdup("b"));
       },
       {"a", "b", "c"}},
      {"insert before none is append",
       [](struct_list *l) { ListAppend(l, strdup("a")); ListInsertBefore(l, nullptr, strdup("z")); },
       {"a", "z"}},
      {"insert before first",
       [](struct_list *l) { ListAppend(l, strdup("b")); ListInsertBefore(l, ListFirst(l), strdup("a")); },
       {"a", "b"}},
      {"try insert after last",
       [](struct_list *l) { ListAppend(l, strdup("a")); EXPECT_EQ(ListTryInsertAfter(l, ListLast(l), strdup("b")), 0); },
       {"a", "b"}},
      {"try insert into empty", [](struct_list *l) { ListTryInsertAfter(l, nullptr, strdup("a")); }, {"a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A null name is allowed, and a new list for each case keeps the cases independent.
    struct_list *list = ListNew(nullptr, record_release);
    c.build(list);
    EXPECT_EQ(contents(list), c.expected);
    EXPECT_EQ(contents_backwards(list), c.expected);
    EXPECT_EQ(ListCount(list), c.expected.size());
    ListFree(list);
  }
}

TEST_F(ListTest, PopsAndEmptyList) {
  struct_list *list = ListNew(nullptr, record_release);
  EXPECT_EQ(ListPopFront(list), nullptr);
  EXPECT_EQ(ListPopBack(list), nullptr);
  EXPECT_EQ(ListCount(list), 0u);
  EXPECT_EQ(ListFirst(list), nullptr);
  EXPECT_EQ(ListLast(list), nullptr);
  // Unlike ListNext and ListPrev, these two accept a null argument.
  EXPECT_EQ(ListFirst(nullptr), nullptr);
  EXPECT_EQ(ListLast(nullptr), nullptr);
  ListFree(list);
  ListFree(nullptr);

  list = make_list({"a", "b", "c"});
  char *front = static_cast<char *>(ListPopFront(list));
  char *back = static_cast<char *>(ListPopBack(list));
  EXPECT_STREQ(front, "a");
  EXPECT_STREQ(back, "c");
  // Popping hands the data to the caller without release, hence the two calls to free below.
  EXPECT_TRUE(g_released.empty());
  EXPECT_EQ(contents(list), Strings{"b"});
  free(front);
  free(back);
  ListFree(list);
}

TEST_F(ListTest, FreeAndClearReleaseInListOrder) {
  struct_list *list = make_list({"a", "b", "c"});
  ListClear(list);
  EXPECT_EQ(g_released, (Strings{"a", "b", "c"}));
  EXPECT_EQ(ListCount(list), 0u);
  // A cleared list is an empty ring again and takes new elements.
  ListAppend(list, strdup("d"));
  EXPECT_EQ(contents(list), Strings{"d"});

  g_released.clear();
  ListAppend(list, strdup("e"));
  ListFree(list);
  // "d" was added before the log was cleared and "e" after it, yet both are released here, in list
  // order.
  EXPECT_EQ(g_released, (Strings{"d", "e"}));
}

TEST_F(ListTest, NamesAreCopied) {
  char name[] = "first";
  struct_list *list = ListNew(name, nullptr);
  // Changes the caller's buffer to show that the list holds its own copy.
  name[0] = 'X';
  EXPECT_STREQ(ListName(list), "first");
  // A null name is refused and the old one stays, although ListNew accepts null.
  EXPECT_EQ(ListSetName(list, nullptr), -1);
  EXPECT_STREQ(ListName(list), "first");
  EXPECT_EQ(ListSetName(list, "second"), 0);
  EXPECT_STREQ(ListName(list), "second");
  ListFree(list);

  list = ListNew(nullptr, nullptr);
  EXPECT_EQ(ListName(list), nullptr);
  ListFree(list);
}

TEST_F(ListTest, RemovalsReleaseOnlyWhenAsked) {
  struct_list *list = make_list({"a", "b", "c"});
  list_item *next = ListRemoveItem(list, ListFirst(list), 1);
  EXPECT_STREQ(static_cast<char *>(ListItemData(next)), "b");
  EXPECT_EQ(g_released, Strings{"a"});
  // "c" is the last item, so nothing follows it and the result is null.
  EXPECT_EQ(ListRemoveItem(list, ListLast(list), 1), nullptr);
  EXPECT_EQ(g_released, (Strings{"a", "c"}));

  void *b = ListItemData(ListFirst(list));
  // With release 0 the datum "b" stays alive and belongs to the test; the log remains at two
  // entries.
  EXPECT_EQ(ListRemoveData(list, b, 0), nullptr);
  EXPECT_EQ(ListCount(list), 0u);
  EXPECT_EQ(g_released.size(), 2u);
  free(b);
  ListFree(list);
}

TEST_F(ListTest, RemoveDataComparesPointersNotContents) {
  struct_list *list = make_list({"a", "b"});
  // Same text at another address, which ListRemoveData must not take for the element.
  char other_b[] = "b";
  EXPECT_EQ(ListRemoveData(list, other_b, 1), nullptr);
  EXPECT_EQ(ListCount(list), 2u);
  EXPECT_TRUE(g_released.empty());

  list_item *second = ListNext(ListFirst(list));
  ListRemoveData(list, ListItemData(ListFirst(list)), 1);
  EXPECT_EQ(g_released, Strings{"a"});
  // The second item itself has moved up to first place; removal does not rebuild the remaining
  // items.
  EXPECT_EQ(ListFirst(list), second);
  ListFree(list);
}

TEST_F(ListTest, FindTakeAndAppendUnique) {
  struct_list *list = make_list({"a", "b", "c"});
  EXPECT_STREQ(static_cast<char *>(ListFind(list, "b", str_equal)), "b");
  EXPECT_EQ(ListFindItem(list, "x", str_equal), nullptr);
  EXPECT_EQ(ListFind(list, "x", str_equal), nullptr);

  // The list already has a "b", so the new copy is released and the count stays at 3.
  EXPECT_EQ(ListAppendUnique(list, strdup("b"), str_equal), 0);
  EXPECT_EQ(g_released, Strings{"b"});
  EXPECT_EQ(ListCount(list), 3u);
  // The very pointer already held is neither released nor added twice.
  EXPECT_EQ(ListAppendUnique(list, ListItemData(ListFirst(list)), str_equal), 0);
  EXPECT_EQ(g_released, Strings{"b"});
  EXPECT_EQ(ListAppendUnique(list, strdup("d"), str_equal), 0);
  EXPECT_EQ(contents(list), (Strings{"a", "b", "c", "d"}));

  // ListTake unlinks without release, so "c" does not appear in the log and is freed below.
  char *taken = static_cast<char *>(ListTake(list, "c", str_equal));
  EXPECT_STREQ(taken, "c");
  EXPECT_EQ(ListTake(list, "c", str_equal), nullptr);
  EXPECT_EQ(contents(list), (Strings{"a", "b", "d"}));
  EXPECT_EQ(g_released, Strings{"b"});
  free(taken);
  ListFree(list);
}

TEST_F(ListTest, WalkKeepsNonZeroAndRemovesZeroWithRelease) {
  struct_list *list = make_list({"a", "b", "a", "c"});
  // The callback returns non-zero for the two "a" strings, which stay; "b" and "c" give 0 and are
  // released in the order met.
  ListWalk(list, 'a', keep_if_arg_matches_first_char);
  EXPECT_EQ(contents(list), (Strings{"a", "a"}));
  EXPECT_EQ(g_released, (Strings{"b", "c"}));
  ListWalk(list, 0, drop_all);
  EXPECT_EQ(ListCount(list), 0u);
  EXPECT_EQ(g_released, (Strings{"b", "c", "a", "a"}));
  ListFree(list);
}

TEST_F(ListTest, SetAndSwapData) {
  struct_list *list = make_list({"a", "b"});
  ListSetData(list, ListFirst(list), strdup("x"));
  EXPECT_EQ(g_released, Strings{"a"});
  // Setting the pointer the item already holds must leave the log unchanged.
  ListSetData(list, ListFirst(list), ListItemData(ListFirst(list)));
  EXPECT_EQ(g_released, Strings{"a"});
  ListSwapData(ListFirst(list), ListLast(list));
  EXPECT_EQ(contents(list), (Strings{"b", "x"}));
  ListFree(list);
}

TEST_F(ListTest, AppendAllAndMergeUnique) {
  struct_list *source = make_list({"a", "b"});
  struct_list *target = make_list({"b"});
  EXPECT_EQ(ListAppendAll(target, source, dup_str), 0);
  // ListAppendAll does not look for duplicates, so "b" appears twice.
  EXPECT_EQ(contents(target), (Strings{"b", "a", "b"}));
  EXPECT_EQ(ListAppendAll(target, nullptr, dup_str), 1);
  ListFree(target);

  g_released.clear();
  target = make_list({"b"});
  EXPECT_EQ(ListMergeUnique(target, source, dup_str, str_equal), 0);
  EXPECT_EQ(contents(target), (Strings{"b", "a"}));
  // The mapped copy of "b" met an equal element and was released, while the copy of "a" was
  // appended.
  EXPECT_EQ(g_released, Strings{"b"});
  EXPECT_EQ(ListMergeUnique(target, nullptr, dup_str, str_equal), 1);
  EXPECT_EQ(contents(source), (Strings{"a", "b"}));
  ListFree(target);
  ListFree(source);
}

TEST_F(ListTest, DupCopiesNameReleaseAndFilteredData) {
  struct_list *list = make_list({"a", "b", "c"});
  struct_list *all = ListDup(list, dup_str, nullptr);
  struct_list *some = ListDup(list, dup_str, not_b);
  EXPECT_EQ(contents(all), (Strings{"a", "b", "c"}));
  EXPECT_EQ(contents(some), (Strings{"a", "c"}));
  EXPECT_STREQ(ListName(some), "test");
  // Equal text at different addresses: the duplicate owns its name, so both lists can be freed.
  EXPECT_NE(ListName(some), ListName(list));
  EXPECT_EQ(some->release, list->release);
  // The first copy already yields null, so the unfinished list is freed and null returned.
  EXPECT_EQ(ListDup(list, no_copy, nullptr), nullptr);
  ListFree(all);
  ListFree(some);
  ListFree(list);
}

TEST_F(ListTest, StringComparators) {
  const char *words[] = {"pear", "apple", "fig", "Zoo"};
  qsort(words, 4, sizeof words[0], StrCmpPtr);
  // Bytes are compared, and "Z" (0x5A) comes before "a" (0x61), so the order is Zoo, apple, fig,
  // pear.
  EXPECT_STREQ(words[0], "Zoo");
  EXPECT_STREQ(words[1], "apple");
  EXPECT_STREQ(words[3], "pear");

  struct_list *list = make_list({"b", "a", "b"});
  list_item *first = ListFirst(list);
  list_item *second = ListNext(first);
  // "b" against "a" is positive; the first and last items are separate copies of "b" and compare
  // equal.
  EXPECT_GT(ListItemStrCmp(first, second), 0);
  EXPECT_EQ(ListItemStrCmp(first, ListLast(list)), 0);
  ListFree(list);
}

}  // namespace
