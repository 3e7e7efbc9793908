// The directory tree's operations: creation, opening and closing levels,
// the file check and exclusion. Nodes are found by path component; done
// leaves are pruned as levels close, so the tree holds the open path, its
// done children and what a depth limit needs remembered.
#include "daemon/scan/walk/directory_tree.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon/scan/walk/directory_tree_internal.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"

namespace directory_tree {

// Each line kind has its own counter, shared by the trees of the process; being atomic, trees
// traced from different threads still draw distinct numbers.
std::atomic<int> open_lines{0};
std::atomic<int> close_lines{0};
std::atomic<int> check_lines{0};

// Leaves the cursor on the separator or terminator behind the component, so repeated calls split a
// path without copying it: "//r//" gives "r", then false. The component points into the path, has
// no terminator of its own and is valid only as long as the path is. On false, *out keeps its old
// value.
bool next_component(const char **cursor, Component *out) {
  const char separator = qor_osdata.path_separator;
  const char *at = *cursor;
  while (*at == separator) at++;
  if (*at == 0) {
    *cursor = at;
    return false;
  }
  const char *end = at;
  while (*end && *end != separator) end++;
  *out = {at, static_cast<size_t>(end - at)};
  *cursor = end;
  return true;
}

// Advances only its own copy of the pointer. "/r/a" and "r//a/" both give 2, "/" gives 0.
size_t count_components(const char *path) {
  size_t count = 0;
  Component component;
  while (next_component(&path, &component)) count++;
  return count;
}

char state_letter(i32 state) {
  switch (state) {
    case kDirectoryNodeNew:
      return 'I';
    case kDirectoryNodeOpen:
      return 'S';
    case kDirectoryNodeDone:
      return 'D';
    case kDirectoryNodeExcluded:
      return 'E';
    // The state is stored as a plain i32, so a value outside the enum is possible and still prints
    // something.
    default:
      return '?';
  }
}

}  // namespace directory_tree

using directory_tree::Component;
using directory_tree::count_components;

namespace {

// Takes the whole subtree along: children lists are created with this function as their release
// callback, so freeing the list comes back here for its nodes.
void node_free(void *data) {
  auto *node = static_cast<struct_directory_node *>(data);
  if (!node) return;
  ListFree(node->children);
  free(node->name);
  free(node);
}

// calloc supplies the starting values: state 0 is kDirectoryNodeNew, level and remaining depth are
// 0, and there is no children list yet. The name is copied because a component is not terminated
// and belongs to the caller's path. The parent pointer alone does not link the node; the caller
// must put it in the parent's list or free it.
struct_directory_node *node_new(const char *name, size_t length, struct_directory_node *parent) {
  auto *node = static_cast<struct_directory_node *>(calloc(1, sizeof(struct_directory_node)));
  if (!node) return nullptr;
  node->name = strndup(name, length);
  if (!node->name) {
    free(node);
    return nullptr;
  }
  node->parent = parent;
  return node;
}

bool ensure_children(struct_directory_node *node) {
  if (!node->children) node->children = ListNew("children", node_free);
  return node->children != nullptr;
}

// Links data at the front (or the back) of list; false when out of memory.
bool link_node(struct_list *list, void *data, bool front) {
  // Turns the list's exception into a result, so that callers can release a node that was not
  // linked and return an error code.
  try {
    if (front) {
      ListPrepend(list, data);
    } else {
      ListAppend(list, data);
    }
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

struct_directory_node *find_child(struct_directory_node *node, const Component &component) {
  if (!node->children) return nullptr;
  for (list_item *item = ListFirst(node->children); item; item = ListNext(item)) {
    auto *child = static_cast<struct_directory_node *>(ListItemData(item));
    // Both tests are needed: strncmp alone would let component "a" match a child named "ab".
    // Equality over the component's length also proves that the index below lies within the name.
    if (strncmp(child->name, component.text, component.length) == 0 &&
        child->name[component.length] == 0) {
      return child;
    }
  }
  return nullptr;
}

// The child of node named by component, created where the node may still
// grow: 0 with *child (none when there is no such child), or -2, -4, -5.
int child_of(struct_directory_node *node, const Component *component,
             struct_directory_node **child) {
  *child = nullptr;
  if (!node || !component) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -2;
  }
  // Nothing below an excluded node is looked up or created, so callers see no child and stop
  // there.
  if (node->state == kDirectoryNodeExcluded) return 0;
  if (component->length == 0) {
    *child = node;
    return 0;
  }
  // A done node is only searched. A missing child may have been pruned, and open_from works out
  // from the remaining depth what to do about it.
  if (node->state == kDirectoryNodeDone) {
    *child = find_child(node, *component);
    return 0;
  }
  if (!ensure_children(node)) return -4;
  *child = find_child(node, *component);
  // An open node with remaining depth left over was done before and has been reopened. Its missing
  // child may be a pruned one, so creating it here as new would wrongly make it a first visit.
  if (*child || node->remaining_depth > 0) return 0;
  struct_directory_node *created = node_new(component->text, component->length, node);
  if (!created) return -4;
  if (!link_node(node->children, created, false)) {
    node_free(created);
    qor_lasterr_set_code(QOR_E_NOMEM);
    return -5;
  }
  *child = created;
  return 0;
}

// Removes the node's done leaves (with a depth limit, only those one level
// below it) and its children list when that leaves it empty.
void prune(struct_directory_tree *tree, struct_directory_node *node) {
  if (!node->children) return;
  for (list_item *item = ListFirst(node->children); item;) {
    auto *child = static_cast<struct_directory_node *>(ListItemData(item));
    const bool leaf = !child->children || ListCount(child->children) == 0;
    // Under a limit, a leaf one level below its parent can be dropped because open_from can
    // rebuild its level and depth from the parent's. One reached at another level, through a link
    // for instance, holds facts the parent cannot supply and must stay.
    if (child->state == kDirectoryNodeDone && leaf &&
        (tree->depth_limit == 0 || child->level == node->level + 1)) {
      item = ListRemoveItem(node->children, item, 1);
    } else {
      item = ListNext(item);
    }
  }
  if (ListCount(node->children) == 0) {
    ListFree(node->children);
    node->children = nullptr;
  }
}

// "a/b/c" for the open directories from the bottom of the stack to the top.
std::string stack_text(struct_directory_tree *tree) {
  std::string text;
  // The stack keeps its top at the front, so it is read from the back to start with the outermost
  // directory.
  for (list_item *item = ListLast(tree->open_directories); item; item = ListPrev(item)) {
    const auto *node = static_cast<const struct_directory_node *>(ListItemData(item));
    if (item != ListLast(tree->open_directories)) text += '/';
    text += node->name;
  }
  if (text.size() > 1023) text.resize(1023);
  return text;
}

// Runs after the attempt to open, so the stack text already includes a directory just pushed,
// while parent is the top from before. Attempts that opened nothing are logged too, marked NO
// FOLLOWS.
void trace_open(struct_directory_tree *tree, i32 level, const char *path, bool open, bool first,
                const struct_directory_node *parent) {
  if (!tree->trace || !(tree->trace_flags & kDirectoryTraceOpen)) return;
  const size_t length = strlen(path);
  const bool ends_with_separator = length > 0 && path[length - 1] == qor_osdata.path_separator;
  const char separator[2] = {qor_osdata.path_separator, 0};
  fprintf(tree->trace, "%d OPEN%d %s:%s%s%s PARENT %s STACK %s\n",
          ++directory_tree::open_lines, level, first ? "yes" : "no", path,
          ends_with_separator ? "" : separator, open ? "" : " (NO FOLLOWS)",
          parent ? parent->name : "NONE", stack_text(tree).c_str());
  if (tree->trace_flags & kDirectoryTraceTreeAfterOpen) DirectoryTreeDump(tree, tree->trace);
}

// Steps 3 to 6 of opening a level, from the start node.
int open_from(struct_directory_tree *tree, struct_directory_node *node, const char *path, i32 level,
              bool *open, bool *first) {
  const i32 limit = tree->depth_limit;
  if (limit != 0 && level > limit) return 0;
  size_t after = count_components(path);
  const char *cursor = path;
  Component component;
  while (directory_tree::next_component(&cursor, &component)) {
    // From here on, after is the number of components that still follow the current one.
    after--;
    struct_directory_node *child = nullptr;
    const int rc = child_of(node, &component, &child);
    if (rc != 0) return rc;
    if (!child && limit != 0 &&
        (node->state == kDirectoryNodeOpen || node->state == kDirectoryNodeDone)) {
      const i64 k = static_cast<i64>(after);
      const i32 r = node->remaining_depth;
      // The node's earlier walk reached r levels down. A missing child matters only if the target
      // lies deeper than that, or is now reached at a shallower level than the walk gave the
      // child. With limit 3 and /r/z done at level 2, r is 1; opening /r/z/a at level 2 has k = 0,
      // and 2 < 3 + 1 - 1 holds.
      if (k >= r || static_cast<i64>(level) < static_cast<i64>(limit) + 1 - r) {
        if (!ensure_children(node)) return -4;
        child = node_new(component.text, component.length, node);
        if (!child) return -4;
        // Within the earlier walk's reach, the child is rebuilt as the done node that was pruned:
        // in the example above, remaining depth 0 and level 3. With r = 0 the walk never went
        // below the node, so the child stays new.
        if (r > 0) {
          child->state = kDirectoryNodeDone;
          child->remaining_depth = r - 1;
          child->level = limit - (r - 1);
        }
        if (!link_node(node->children, child, true)) {
          node_free(child);
          return -4;
        }
      }
    }
    // Excluded, or already covered by an earlier walk: success, with nothing opened.
    if (!child) return 0;
    node = child;
  }
  if (limit != 0 && limit < node->level) return 0;
  switch (node->state) {
    case kDirectoryNodeNew:
      node->level = level;
      node->state = kDirectoryNodeOpen;
      *open = *first = true;
      break;
    case kDirectoryNodeDone:
      // Reached nearer the top than before, the directory is opened again to go deeper, but first
      // stays false because its files were already handed out. Without a limit, a done directory
      // is never reopened.
      if (limit != 0 && level < node->level) {
        node->level = level;
        node->state = kDirectoryNodeOpen;
        *open = true;
      }
      break;
    case kDirectoryNodeOpen:
      // Otherwise the directory is already on the current path, as with a link back to a parent,
      // and is left alone with *open false.
      if (level < node->level) return -6;
      break;
    default:
      break;
  }
  if (*open && !link_node(tree->open_directories, node, true)) {
    *open = *first = false;
    return -6;
  }
  return 0;
}

}  // namespace

struct_directory_tree *DirectoryTreeNew(const char *name, i32 depth_limit, const char *trace_path,
                                        u32 trace_flags) {
  auto *tree = static_cast<struct_directory_tree *>(calloc(1, sizeof(struct_directory_tree)));
  if (!tree) return nullptr;
  tree->depth_limit = depth_limit;
  tree->trace_flags = trace_flags;
  tree->root = node_new("/", 1, nullptr);
  tree->name = name ? strdup(name) : nullptr;
  // No release callback: the stack only borrows its nodes, which belong to the tree.
  tree->open_directories = ListNew("open directories", nullptr);
  if (trace_path) tree->trace = fopen(trace_path, "w");
  if (!tree->root || (name && !tree->name) || !tree->open_directories ||
      (trace_path && !tree->trace)) {
    DirectoryTreeFree(tree);
    return nullptr;
  }
  return tree;
}

void DirectoryTreeFree(struct_directory_tree *tree) {
  if (!tree) return;
  if (tree->trace) {
    // The dump needs both the nodes and the trace file, so it comes before either is released.
    if (tree->trace_flags & kDirectoryTraceFinalTree) {
      fputs("Final tree:\n", tree->trace);
      DirectoryTreeDump(tree, tree->trace);
    }
    fclose(tree->trace);
  }
  ListFree(tree->open_directories);
  node_free(tree->root);
  free(tree->name);
  free(tree);
}

int DirectoryTreeOpenLevel(struct_directory_tree *tree, const char *path, bool relative, bool *open,
                           bool *first) {
  if (open) *open = false;
  if (first) *first = false;
  if (!tree || !open || !first) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -2;
  }
  const bool absolute = path && path[0] == qor_osdata.path_separator;
  // absolute == relative catches both mismatches: an absolute path flagged relative, and a
  // relative one flagged absolute.
  if (!path || path[0] == 0 || absolute == relative) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  list_item *top = ListFirst(tree->open_directories);
  auto *parent = top ? static_cast<struct_directory_node *>(ListItemData(top)) : nullptr;
  // The level follows the stack, not the path: an absolute path reached through a link still
  // counts as one below the current top.
  const i32 level = parent ? parent->level + 1 : 1;
  if (relative && !parent) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -3;
  }
  const int rc = open_from(tree, relative ? parent : tree->root, path, level, open, first);
  trace_open(tree, level, path, *open, *first, parent);
  return rc;
}

void DirectoryTreeCloseLastLevel(struct_directory_tree *tree) {
  if (!tree || ListCount(tree->open_directories) == 0) return;
  auto *node = static_cast<struct_directory_node *>(ListPopFront(tree->open_directories));
  if (tree->trace && (tree->trace_flags & kDirectoryTraceClose)) {
    fprintf(tree->trace, "%d CLOSE: %s\n", ++directory_tree::close_lines, node->name);
  }
  if (node->state != kDirectoryNodeOpen) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return;
  }
  const i32 limit = tree->depth_limit;
  node->state = kDirectoryNodeDone;
  // With limit 3, a node closed at level 2 keeps 1. This replaces any depth left from an earlier
  // walk.
  node->remaining_depth = limit != 0 ? limit - node->level : kDirectoryDepthUnlimited;
  prune(tree, node);
  while (node->parent && node->parent->state == kDirectoryNodeDone &&
         (limit == 0 || node->level == node->parent->level + 1)) {
    prune(tree, node->parent);
    node = node->parent;
  }
  if (tree->trace && (tree->trace_flags & kDirectoryTraceTreeAfterClose)) {
    DirectoryTreeDump(tree, tree->trace);
  }
}

// Descends as far as the tree knows the path and lets the deepest node found decide. It uses
// find_child, so a check never adds nodes; paths ending at a new or open node are to be scanned.
bool DirectoryTreeCheckFile(struct_directory_tree *tree, const char *path) {
  if (!tree || !tree->root || !path) return false;
  struct_directory_node *node = tree->root;
  size_t left = count_components(path);
  bool scan = true;
  const char *cursor = path;
  Component component;
  while (node->state != kDirectoryNodeExcluded &&
         directory_tree::next_component(&cursor, &component)) {
    struct_directory_node *child = find_child(node, component);
    if (!child) break;
    node = child;
    left--;
  }
  switch (node->state) {
    case kDirectoryNodeDone:
      // left counts the components below the node found, the file itself included. A node done
      // without a limit holds the largest i32, so everything below it is ignored.
      scan = static_cast<i64>(node->remaining_depth) < static_cast<i64>(left);
      break;
    case kDirectoryNodeExcluded:
      scan = false;
      break;
    default:
      break;
  }
  if (tree->trace && (tree->trace_flags & kDirectoryTraceCheck)) {
    fprintf(tree->trace, "%d.%s %s\n", ++directory_tree::check_lines, scan ? "SCAN" : "IGNORE",
            path);
  }
  return scan;
}

// Creates missing nodes on the way, so a directory can be excluded before the walk reaches it.
// Below a done node nothing is created, and an unknown path there is left unmarked. A path of
// separators alone excludes the root.
void DirectoryTreeExcludePath(struct_directory_tree *tree, const char *path) {
  if (!tree || !tree->root || !path) return;
  struct_directory_node *node = tree->root;
  const char *cursor = path;
  Component component;
  while (directory_tree::next_component(&cursor, &component)) {
    struct_directory_node *child = nullptr;
    if (child_of(node, &component, &child) != 0 || !child) return;
    node = child;
  }
  node->state = kDirectoryNodeExcluded;
}
