// Prints a directory tree: one line a node, each under its parent, drawn
// with "+-" branches and "|" rails.
#include <climits>
#include <cstring>

#include "daemon/scan/walk/directory_tree.h"
#include "daemon/scan/walk/directory_tree_internal.h"

namespace {

constexpr size_t kPrefixSize = 4096;

void print_node(const struct_directory_node *node, FILE *out) {
  const char letter = directory_tree::state_letter(node->state);
  if (node->state == kDirectoryNodeOpen || node->state == kDirectoryNodeDone) {
    char depth[16] = "";
    if (node->remaining_depth == INT_MAX) {
      strcpy(depth, "-INF");
    } else if (node->remaining_depth != 0) {
      snprintf(depth, sizeof depth, "-%d", node->remaining_depth);
    }
    fprintf(out, "%c(%d%s) %s\n", letter, node->level, depth, node->name);
  } else {
    fprintf(out, "%c   %s\n", letter, node->name);
  }
}

// The children of node; prefix (length bytes used) is the rail drawn
// before each of their lines.
void print_children(const struct_directory_node *node, char *prefix, size_t length, FILE *out) {
  if (!node->children) return;
  for (list_item *item = ListFirst(node->children); item; item = ListNext(item)) {
    const auto *child = static_cast<const struct_directory_node *>(ListItemData(item));
    fprintf(out, "%s+-", prefix);
    print_node(child, out);
    const bool last = ListNext(item) == nullptr;
    static constexpr size_t kRail = 4;
    if (length + kRail < kPrefixSize) {
      memcpy(prefix + length, last ? "    " : "|   ", kRail + 1);
      print_children(child, prefix, length + kRail, out);
      prefix[length] = 0;
    } else {
      print_children(child, prefix, length, out);
    }
  }
}

}  // namespace

void DirectoryTreeDump(struct_directory_tree *tree, FILE *out) {
  if (!tree || !tree->root || !out) return;
  char prefix[kPrefixSize] = "";
  print_node(tree->root, out);
  print_children(tree->root, prefix, 0, out);
}
