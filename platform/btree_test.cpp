/*
 * Tests the red-black tree through its functions and by walking its nodes. Entries are heap
 * records counted in g_live and copied to g_released when the tree lets them go, so a leak or a
 * wrong release shows up in the numbers. The random test compares the tree with a std::map through
 * check_tree after each step; the others pin down duplicates, handles after removal, id order and
 * dump text. SetUp resets the shared counters before each test.
 */
#include "platform/btree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

namespace {

// key alone decides the order; gen tells apart entries with equal keys, so a test can see which
// one the tree kept.
struct Entry {
  int key;
  int gen;
};

int g_live = 0;
std::vector<Entry> g_released;

Entry *make_entry(int key, int gen) {
  Entry *e = static_cast<Entry *>(malloc(sizeof(Entry)));
  *e = Entry{key, gen};
  ++g_live;
  return e;
}

void release_entry(void *data) {
  // Copied before the free, so tests can still read key and gen afterwards.
  g_released.push_back(*static_cast<Entry *>(data));
  --g_live;
  free(data);
}

int cmp_entries(const void *a, const void *b) {
  int x = static_cast<const Entry *>(a)->key, y = static_cast<const Entry *>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Node data first, a bare int key second.
int cmp_entry_to_int(const void *data, const void *key) {
  int x = static_cast<const Entry *>(data)->key, y = *static_cast<const int *>(key);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int key_of(const btree_node *node) { return static_cast<Entry *>(BtreeNodeData(node))->key; }

// Checks links, colours and black heights below node; returns the black height.
int check_subtree(const btree_node *node, const btree_node *parent) {
  // An empty link counts as 1, so a red leaf returns 1 and a black leaf 2.
  if (!node) return 1;
  EXPECT_EQ(node->parent, parent);
  EXPECT_TRUE(node->colour == 0 || node->colour == 1);
  if (node->colour == 1) {
    EXPECT_FALSE(node->left && node->left->colour == 1) << "red node " << key_of(node) << " with red child";
    EXPECT_FALSE(node->right && node->right->colour == 1) << "red node " << key_of(node) << " with red child";
  }
  int left = check_subtree(node->left, node);
  int right = check_subtree(node->right, node);
  EXPECT_EQ(left, right) << "black heights differ under " << key_of(node);
  return left + (node->colour == 0 ? 1 : 0);
}

// Walks tree and model side by side, as both ascend by key. The g_live check needs this tree to be
// the sole owner of live entries; it fails if a datum that left the tree was not released.
void check_tree(const btree *tree, const std::map<int, int> &model) {
  if (tree->root) {
    EXPECT_EQ(tree->root->colour, 0);
  }
  check_subtree(tree->root, nullptr);
  auto it = model.begin();
  size_t visited = 0;
  for (const btree_node *n = BtreeFirst(tree); n; n = BtreeNext(n), ++it, ++visited) {
    ASSERT_NE(it, model.end());
    const Entry *e = static_cast<const Entry *>(BtreeNodeData(n));
    ASSERT_EQ(e->key, it->first);
    ASSERT_EQ(e->gen, it->second);
  }
  EXPECT_EQ(visited, model.size());
  EXPECT_EQ(BtreeCount(tree), model.size());
  EXPECT_EQ(g_live, static_cast<int>(model.size()));
}

class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_released.clear();
  }
};

TEST_F(BtreeTest, RandomInsertsAndRemovesKeepOrderCountAndInvariants) {
  btree *tree = BtreeNew("random", cmp_entries, release_entry);
  ASSERT_NE(tree, nullptr);
  std::map<int, int> model;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> key_dist(0, 2999);
  std::uniform_int_distribution<int> percent(0, 99);

  for (int step = 0; step < 10000; ++step) {
    // Grow during the first half, shrink during the second.
    int insert_share = step < 5000 ? 70 : 30;
    int key = key_dist(rng);
    if (percent(rng) < insert_share) {
      int replace = percent(rng) & 1;
      // step serves as gen and differs for each insert, so the model can tell whether the old or
      // the new entry survived.
      int rc = BtreeInsert(tree, make_entry(key, step), replace);
      bool existed = model.count(key) != 0;
      ASSERT_EQ(rc, existed ? 1 : 0);
      // For an existing key without replace the tree released the new entry, so the model keeps
      // the older step.
      if (!existed || replace) model[key] = step;
    } else if (percent(rng) & 1) {
      Entry probe{key, 0};
      // A null cmp selects cmp_entries, which reads an Entry on both sides, so the key is wrapped
      // in a stack probe that the tree never owns.
      ASSERT_EQ(BtreeRemove(tree, &probe, nullptr), model.erase(key) ? 1 : 0);
    } else {
      btree_node *node = BtreeFindNode(tree, &key, cmp_entry_to_int);
      ASSERT_EQ(node != nullptr, model.count(key) != 0);
      if (node) {
        BtreeRemoveNode(tree, node);
        model.erase(key);
      }
    }
    check_tree(tree, model);
    // An ASSERT inside check_tree leaves only that function, so the loop has to ask for failures
    // itself.
    if (HasFailure()) FAIL() << "at step " << step;
  }

  // Drains the tree from its smallest key, exercising removal down to an empty root. The key is
  // read first, because removal releases the entry.
  while (btree_node *first = BtreeFirst(tree)) {
    model.erase(key_of(first));
    BtreeRemoveNode(tree, first);
  }
  check_tree(tree, model);
  BtreeFree(tree);
  EXPECT_EQ(g_live, 0);
}

TEST_F(BtreeTest, EqualKeyReleasesNewOrOldDatum) {
  struct Case {
    int replace;
    int kept_gen;
    int released_gen;
  };
  // With replace 0, gen 1 stays and gen 2 is released; with replace 1 it is the other way round.
  for (const Case c : {Case{0, 1, 2}, Case{1, 2, 1}}) {
    SCOPED_TRACE(c.replace);
    g_released.clear();
    btree *tree = BtreeNew(nullptr, cmp_entries, release_entry);
    ASSERT_EQ(BtreeInsert(tree, make_entry(7, 1), 0), 0);
    EXPECT_EQ(BtreeInsert(tree, make_entry(7, 2), c.replace), 1);
    EXPECT_EQ(BtreeCount(tree), 1u);
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0].gen, c.released_gen);
    int key = 7;
    EXPECT_EQ(static_cast<Entry *>(BtreeFind(tree, &key, cmp_entry_to_int))->gen, c.kept_gen);

    // The very pointer already held is never released under the tree.
    void *held = BtreeFind(tree, &key, cmp_entry_to_int);
    EXPECT_EQ(BtreeInsert(tree, held, c.replace), 1);
    // Still the single release from the duplicate above, whichever replace value is used.
    EXPECT_EQ(g_released.size(), 1u);
    BtreeFree(tree);
  }
  EXPECT_EQ(g_live, 0);
}

TEST_F(BtreeTest, RemoveNodeWithTwoChildrenKeepsTheHandleWithSuccessorData) {
  btree *tree = BtreeNew(nullptr, cmp_entries, release_entry);
  // Gives 20 at the root over 10 and 30, with 25 and 40 under 30, so 25 is the successor of 20.
  for (int key : {20, 10, 30, 25, 40}) BtreeInsert(tree, make_entry(key, 0), 0);
  int key = 20;
  btree_node *node = BtreeFindNode(tree, &key, cmp_entry_to_int);
  ASSERT_TRUE(node && node->left && node->right);
  BtreeRemoveNode(tree, node);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].key, 20);
  // The handle now carries 25; the node freed was the one that held 25 before.
  EXPECT_EQ(key_of(node), 25);
  EXPECT_EQ(BtreeFind(tree, &key, cmp_entry_to_int), nullptr);

  Entry missing{99, 0};
  EXPECT_EQ(BtreeRemove(tree, &missing, nullptr), 0);
  EXPECT_EQ(BtreeCount(tree), 4u);
  BtreeFree(tree);
  EXPECT_EQ(g_live, 0);
}

TEST_F(BtreeTest, EmptyTreeAndFreeingNone) {
  btree *tree = BtreeNew(nullptr, cmp_id, nullptr);
  EXPECT_EQ(BtreeFirst(tree), nullptr);
  EXPECT_EQ(BtreeCount(tree), 0u);
  // The value 1 is not a readable address, but cmp_id treats pointers as numbers and an empty tree
  // makes no comparison at all.
  EXPECT_EQ(BtreeFind(tree, reinterpret_cast<void *>(1), nullptr), nullptr);
  EXPECT_EQ(BtreeRemove(tree, reinterpret_cast<void *>(1), nullptr), 0);
  BtreeFree(tree);
  BtreeFree(nullptr);
}

TEST_F(BtreeTest, IdsAsDataOrderedByCmpId) {
  struct Case {
    uintptr_t a, b;
    int expected;
  };
  // The pairs with the top bit set would come out reversed under a signed comparison.
  for (const Case c : {Case{1, 2, -1}, Case{2, 1, 1}, Case{5, 5, 0}, Case{0xFFFFFFFF, 0, 1},
                       Case{0, 0x80000000, -1}}) {
    EXPECT_EQ(cmp_id(reinterpret_cast<void *>(c.a), reinterpret_cast<void *>(c.b)), c.expected)
        << c.a << " vs " << c.b;
  }

  btree *ids = BtreeNew("users", cmp_id, nullptr);
  // 1000 appears twice, so five inserts leave four elements. Id 0 is stored as a null pointer,
  // which the tree takes like other data.
  for (uintptr_t id : {1000u, 0u, 0xFFFFFFFEu, 1000u, 7u}) BtreeInsert(ids, reinterpret_cast<void *>(id), 1);
  std::vector<uintptr_t> order;
  for (btree_node *n = BtreeFirst(ids); n; n = BtreeNext(n)) {
    order.push_back(reinterpret_cast<uintptr_t>(BtreeNodeData(n)));
  }
  EXPECT_EQ(order, (std::vector<uintptr_t>{0, 7, 1000, 0xFFFFFFFE}));
  BtreeFree(ids);
}

std::string dump(const btree *tree, void (*printer)(const void *, FILE *)) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  BtreeDump(tree, printer, out);
  // Closing the stream settles text and size, so it must come before they are read; the text is
  // then the caller's to free.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

void print_key(const void *data, FILE *out) { fprintf(out, "<%d>", static_cast<const Entry *>(data)->key); }

// Formats with the same %p as BtreeDump, so the expected text follows the platform's pointer
// style.
std::string pointer_text(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

TEST_F(BtreeTest, DumpFormats) {
  btree *named = BtreeNew("three", cmp_entries, release_entry);
  Entry *entries[3];
  for (int i = 0; i < 3; ++i) {
    // Keys go in as 3, 2, 1, so ascending output shows the tree's order, not insertion order, and
    // entries[2] is printed first.
    entries[i] = make_entry(3 - i, 0);
    BtreeInsert(named, entries[i], 0);
  }
  btree *unnamed = BtreeNew(nullptr, cmp_entries, nullptr);

  struct Case {
    const btree *tree;
    void (*printer)(const void *, FILE *);
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "NULL BTREE\n"},
      {unnamed, nullptr, "Btree [unnamed]:\n"},
      {named, print_key, "Btree three: <1>, <2>, <3>\n"},
      {named, nullptr,
       "Btree three: " + pointer_text(entries[2]) + ", " + pointer_text(entries[1]) + ", " +
           pointer_text(entries[0]) + "\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(dump(c.tree, c.printer), c.expected);
  BtreeFree(named);
  BtreeFree(unnamed);
}

}  // namespace
