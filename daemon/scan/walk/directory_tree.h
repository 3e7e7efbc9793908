// The directory tree of one walk: which directories are open (on the
// current path), which are done and how deep below them the walk went, and
// which are excluded, so that a directory reached again through a symbolic
// link is not walked twice and a depth limit holds. Optionally traces every
// operation to a file.
#pragma once

#include <cstdio>

#include "platform/list.h"
#include "platform/types.h"

enum DirectoryNodeState : i32 {
  kDirectoryNodeNew = 0,       // 'I'
  kDirectoryNodeOpen = 1,      // 'S'
  kDirectoryNodeDone = 2,      // 'D'
  kDirectoryNodeExcluded = 3,  // 'E'
};

// Remaining depth of a done node walked without a depth limit.
constexpr i32 kDirectoryDepthUnlimited = 2147483647;

struct struct_directory_node {
  char *name;  // one path component
  i32 state;
  struct_list *children;  // created when first needed; releases removed subtrees
  struct_directory_node *parent;
  i32 level;            // the level at which the node was opened
  i32 remaining_depth;  // done nodes: levels walked below it
};

// Trace flags of DirectoryTreeNew.
enum : u32 {
  kDirectoryTraceOpen = 1,
  kDirectoryTraceTreeAfterOpen = 2,
  kDirectoryTraceClose = 4,
  kDirectoryTraceTreeAfterClose = 8,
  kDirectoryTraceCheck = 16,
  kDirectoryTraceFinalTree = 32,
};

struct struct_directory_tree {
  struct_directory_node *root;  // named "/"
  char *name;
  i32 depth_limit;  // 0: none
  struct_list *open_directories;  // stack of open nodes, top first
  FILE *trace;
  u32 trace_flags;
};

// None when out of memory or when a trace path is given and cannot be
// opened for writing.
struct_directory_tree *DirectoryTreeNew(const char *name, i32 depth_limit, const char *trace_path,
                                        u32 trace_flags);
void DirectoryTreeFree(struct_directory_tree *tree);

// Opens the directory at path (absolute, or relative to the open directory
// on top) one level below the top: *open when it was pushed as the new top,
// *first when this is its first visit (its files are to be scanned).
// 0, or -1 bad path, -2 bad argument, -3 relative path without an open
// directory, -4 or -5 out of memory, -6 the directory is open at a deeper
// level or the stack cannot grow.
int DirectoryTreeOpenLevel(struct_directory_tree *tree, const char *path, bool relative, bool *open,
                           bool *first);
// Closes the directory on top of the stack and prunes finished subtrees.
void DirectoryTreeCloseLastLevel(struct_directory_tree *tree);
// Whether the file at path is still to be scanned.
bool DirectoryTreeCheckFile(struct_directory_tree *tree, const char *path);
// Marks the directory at path excluded.
void DirectoryTreeExcludePath(struct_directory_tree *tree, const char *path);
// Prints the tree, one node a line.
void DirectoryTreeDump(struct_directory_tree *tree, FILE *out);
