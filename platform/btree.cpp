// Red-black tree with parent links and null leaves (no shared nil node).
#include "platform/btree.h"

#include "platform/types.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps untyped data pointers sorted in a balanced tree. BtreeInsert descends with the compare
// function, links a red leaf and lets insert_fixup repair the colours upwards; BtreeRemoveNode
// splices out a node with at most one child and calls remove_fixup when a black is lost. Both
// repairs use rotate, which goes through replace_in_parent so that the root pointer stays right.
// Traversal needs no stack, since BtreeNext climbs the parent links.
constexpr int kBlack = 0;
constexpr int kRed = 1;

bool is_red(const btree_node *node) { return node && node->colour == kRed; }

void release_data(btree *tree, void *data) {
  if (tree->release) tree->release(data);
}

// Puts child where node was under node's parent (or as the root).
void replace_in_parent(btree *tree, btree_node *node, btree_node *child) {
  btree_node *parent = node->parent;
  if (!parent) {
    tree->root = child;
  } else if (parent->left == node) {
    parent->left = child;
  } else {
    parent->right = child;
  }
  if (child) child->parent = parent;
}

// A side of a node; the fix-ups are written once for a side and its mirror.
using Side = btree_node *btree_node::*;
constexpr Side kLeft = &btree_node::left;
constexpr Side kRight = &btree_node::right;

// Moves node down towards near; its far child takes its place.
void rotate(btree *tree, btree_node *node, Side near, Side far) {
  btree_node *pivot = node->*far;
  node->*far = pivot->*near;
  if (pivot->*near) (pivot->*near)->parent = node;
  // Must run before node->parent is overwritten, since it finds the link to redirect through the
  // old parent.
  replace_in_parent(tree, node, pivot);
  pivot->*near = node;
  node->parent = pivot;
}

// Removes a red node under a red parent. A red uncle lets parent and uncle turn black and moves
// the problem up to grand; otherwise one or two rotations end it. Inserting 1, 2, 3 puts red 3
// under red 2 with no uncle, so 2 becomes the black root over red 1 and 3.
void insert_fixup(btree *tree, btree_node *node) {
  while (is_red(node->parent) && node->parent->parent) {
    btree_node *parent = node->parent;
    btree_node *grand = parent->parent;
    Side near = parent == grand->left ? kLeft : kRight;
    Side far = near == kLeft ? kRight : kLeft;
    btree_node *uncle = grand->*far;
    if (is_red(uncle)) {
      parent->colour = uncle->colour = kBlack;
      grand->colour = kRed;
      node = grand;
      continue;
    }
    // An inner grandchild is first turned to the outer side, swapping the roles of node and
    // parent; rotating grand alone would leave two reds in a row.
    if (node == parent->*far) {
      rotate(tree, parent, near, far);
      node = parent;
      parent = node->parent;
    }
    parent->colour = kBlack;
    grand->colour = kRed;
    rotate(tree, grand, far, near);
  }
  tree->root->colour = kBlack;
}

// Restores the black height after a black leaf was spliced out of parent;
// node is the (possibly null) link that carries the missing black.
void remove_fixup(btree *tree, btree_node *node, btree_node *parent) {
  while (node != tree->root && !is_red(node)) {
    // With node null this still picks the correct side: the removed node was black, so its sibling
    // subtree cannot be empty.
    Side near = node == parent->left ? kLeft : kRight;
    Side far = near == kLeft ? kRight : kLeft;
    btree_node *sibling = parent->*far;
    // Rotating a red sibling above parent brings up one of its black children as the new sibling,
    // which the cases below require.
    if (is_red(sibling)) {
      sibling->colour = kBlack;
      parent->colour = kRed;
      rotate(tree, parent, near, far);
      sibling = parent->*far;
    }
    // Reddening the sibling makes its side one black short too, so the gap moves up to parent. A
    // red parent ends the loop and is blackened after it.
    if (!is_red(sibling->left) && !is_red(sibling->right)) {
      sibling->colour = kRed;
      node = parent;
      parent = node->parent;
      continue;
    }
    // Only the near nephew is red, so it is rotated up to give the last step a red far nephew.
    if (!is_red(sibling->*far)) {
      (sibling->*near)->colour = kBlack;
      sibling->colour = kRed;
      rotate(tree, sibling, far, near);
      sibling = parent->*far;
    }
    // The sibling takes parent's colour and place while parent and the far nephew turn black: the
    // short side gains one black and the other keeps its count.
    sibling->colour = parent->colour;
    parent->colour = kBlack;
    (sibling->*far)->colour = kBlack;
    rotate(tree, parent, near, far);
    node = tree->root;
  }
  if (node) node->colour = kBlack;
}

void free_subtree(btree *tree, btree_node *node) {
  if (!node) return;
  free_subtree(tree, node->left);
  free_subtree(tree, node->right);
  release_data(tree, node->data);
  free(node);
}

btree_node *leftmost(btree_node *node) {
  while (node->left) node = node->left;
  return node;
}

}  // namespace

btree *BtreeNew(const char *name, btree_cmp_fn cmp, data_release_fn release) {
  btree *tree = static_cast<btree *>(calloc(1, sizeof(btree)));
  if (!tree) return nullptr;
  if (name) {
    tree->name = strdup(name);
    if (!tree->name) {
      free(tree);
      return nullptr;
    }
  }
  tree->cmp = cmp;
  tree->release = release;
  return tree;
}

void BtreeFree(btree *tree) {
  if (!tree) return;
  free_subtree(tree, tree->root);
  free(tree->name);
  free(tree);
}

// The node is allocated before the search, so on -1 the caller still owns data. On 0 or 1 the tree
// has taken charge of it.
int BtreeInsert(btree *tree, void *data, int replace) {
  btree_node *node = static_cast<btree_node *>(malloc(sizeof(btree_node)));
  if (!node) return -1;
  *node = btree_node{data, kRed, nullptr, nullptr, nullptr};

  btree_node *parent = nullptr;
  // Points at the field that will hold the new node, the root or a child link, so an empty tree
  // needs no special case.
  btree_node **link = &tree->root;
  while (*link) {
    parent = *link;
    int c = tree->cmp(data, parent->data);
    if (c == 0) {
      free(node);
      // Inserting the very pointer already held must not release it.
      if (parent->data != data) {
        if (replace) {
          release_data(tree, parent->data);
          parent->data = data;
        } else {
          release_data(tree, data);
        }
      }
      return 1;
    }
    link = c < 0 ? &parent->left : &parent->right;
  }
  node->parent = parent;
  *link = node;
  insert_fixup(tree, node);
  ++tree->count;
  return 0;
}

btree_node *BtreeFindNode(const btree *tree, const void *key, btree_cmp_fn cmp) {
  if (!cmp) cmp = tree->cmp;
  btree_node *node = tree->root;
  while (node) {
    // A negative result means the node is smaller than the key, so the search goes right. A cmp
    // passed in may take another key type but must agree with the tree's order.
    int c = cmp(node->data, key);
    if (c == 0) return node;
    node = c < 0 ? node->right : node->left;
  }
  return nullptr;
}

void *BtreeFind(const btree *tree, const void *key, btree_cmp_fn cmp) {
  btree_node *node = BtreeFindNode(tree, key, cmp);
  return node ? node->data : nullptr;
}

int BtreeRemove(btree *tree, const void *key, btree_cmp_fn cmp) {
  btree_node *node = BtreeFindNode(tree, key, cmp);
  if (!node) return 0;
  BtreeRemoveNode(tree, node);
  return 1;
}

void BtreeRemoveNode(btree *tree, btree_node *node) {
  if (node->left && !node->right) {
    // Only a left child: in a valid tree a red leaf under a black node.
    node->left->colour = node->colour;
    replace_in_parent(tree, node, node->left);
  } else {
    if (node->left && node->right) {
      btree_node *successor = leftmost(node->right);
      void *data = node->data;
      node->data = successor->data;
      // After the swap the successor's node, which has no left child, holds the datum to release.
      successor->data = data;
      node = successor;
    }
    btree_node *child = node->right;
    btree_node *parent = node->parent;
    replace_in_parent(tree, node, child);
    // A child here is a red leaf, so taking the node's colour restores the count. Without one, a
    // removed black leaf leaves a gap, except at the root, where the tree just becomes empty.
    if (child) {
      child->colour = node->colour;
    } else if (node->colour == kBlack && parent) {
      remove_fixup(tree, nullptr, parent);
    }
  }
  release_data(tree, node->data);
  free(node);
  --tree->count;
}

btree_node *BtreeFirst(const btree *tree) { return tree->root ? leftmost(tree->root) : nullptr; }

// Without a right subtree the next node is the first ancestor reached from its left side; from the
// last node the climb passes the root and gives null.
btree_node *BtreeNext(const btree_node *node) {
  if (node->right) return leftmost(node->right);
  const btree_node *child = node;
  btree_node *parent = node->parent;
  while (parent && parent->right == child) {
    child = parent;
    parent = parent->parent;
  }
  return parent;
}

void *BtreeNodeData(const btree_node *node) { return node->data; }
size_t BtreeCount(const btree *tree) { return tree->count; }

void BtreeDump(const btree *tree, void (*printer)(const void *data, FILE *out), FILE *out) {
  if (!tree) {
    fputs("NULL BTREE\n", out);
    return;
  }
  fprintf(out, "Btree %s:", tree->name ? tree->name : "[unnamed]");
  const char *separator = " ";
  for (btree_node *node = BtreeFirst(tree); node; node = BtreeNext(node)) {
    fputs(separator, out);
    separator = ", ";
    if (printer) {
      printer(node->data, out);
    } else {
      fprintf(out, "%p", node->data);
    }
  }
  fputc('\n', out);
}

int cmp_id(const void *a, const void *b) {
  // Only the low 32 bits count. They are compared, not subtracted: 0xFFFFFFFF against 0 must give
  // 1, while the difference read as an int would be -1.
  u32 x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
  u32 y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
  return x == y ? 0 : (x > y ? 1 : -1);
}
