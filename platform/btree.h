// Named red-black search tree of untyped data pointers. The tree owns its
// data through a release function; it takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/list.h"

// Usual sign convention. Insertion passes the new data first, search passes
// the node's data first, so the function must be antisymmetric.
typedef int (*btree_cmp_fn)(const void *a, const void *b);

struct btree_node {
  void *data;
  int colour;  // 1 red, 0 black
  btree_node *parent;
  btree_node *left;
  btree_node *right;
};

struct btree {
  char *name;
  btree_node *root;
  btree_cmp_fn cmp;
  data_release_fn release;
  size_t count;
};

// None when the record or the name copy cannot be allocated.
btree *BtreeNew(const char *name, btree_cmp_fn cmp, data_release_fn release);
// Releases every datum, then frees the tree; none is ignored.
void BtreeFree(btree *tree);

// 0 inserted; 1 an equal element existed: with replace set the old data is
// released and the node takes the new one, otherwise the new data is
// released; -1 no memory for the node (nothing released, tree unchanged).
int BtreeInsert(btree *tree, void *data, int replace);

// cmp none means the tree's own compare function.
btree_node *BtreeFindNode(const btree *tree, const void *key, btree_cmp_fn cmp);
void *BtreeFind(const btree *tree, const void *key, btree_cmp_fn cmp);
// 1 when a matching node was removed (its data released), else 0.
int BtreeRemove(btree *tree, const void *key, btree_cmp_fn cmp);
// Removes node and releases its data. A node with two children takes its
// successor's data and the successor's node is freed instead: the handle
// passed in stays valid, a handle held for the successor does not.
void BtreeRemoveNode(btree *tree, btree_node *node);

btree_node *BtreeFirst(const btree *tree);
btree_node *BtreeNext(const btree_node *node);
void *BtreeNodeData(const btree_node *node);
size_t BtreeCount(const btree *tree);

// "Btree <name>:" then the elements in order, each through printer (the
// default writes the pointer with %p), and a line feed; "NULL BTREE\n" for
// no tree.
void BtreeDump(const btree *tree, void (*printer)(const void *data, FILE *out), FILE *out);

// Orders ids carried as the data pointers themselves (unsigned 32-bit
// comparison): 0 equal, 1 when a is greater, -1 when a is smaller.
int cmp_id(const void *a, const void *b);
