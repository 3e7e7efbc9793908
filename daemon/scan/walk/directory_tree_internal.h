// What the tree's operations and its printing share: path components and
// the trace lines' running numbers.
#pragma once

#include <atomic>
#include <cstddef>

#include "daemon/scan/walk/directory_tree.h"

namespace directory_tree {

// One run of characters between separators.
struct Component {
  const char *text;
  size_t length;
};

// The next component at or after *cursor (repeated separators count as
// one); false when none is left.
bool next_component(const char **cursor, Component *out);
size_t count_components(const char *path);

// The state's letter in traces and dumps.
char state_letter(i32 state);

// Running numbers of the trace line kinds, counted over the process.
extern std::atomic<int> open_lines;
extern std::atomic<int> close_lines;
extern std::atomic<int> check_lines;

}  // namespace directory_tree
