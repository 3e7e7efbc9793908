// Huffman lengths with a length limit, by halving the counts until the
// deepest code fits (see prefix_code.h).
#include "update/rar/testgen/prefix_code.h"

#include <algorithm>
#include <queue>

namespace {

// Builds a Huffman tree from the nonzero counts and returns each symbol's depth as its code
// length, which FromCounts turns into codes. A leaf is marked by left = -1 and keeps its symbol in
// right. Equal weights are merged in node order, so the same counts give the same lengths.
std::vector<u8> huffman_lengths(const std::vector<u32> &counts) {
  struct Node {
    u64 weight;
    int left, right;
  };
  std::vector<Node> nodes;
  using Item = std::pair<u64, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t i = 0; i < counts.size(); ++i) {
    nodes.push_back({counts[i], -1, static_cast<int>(i)});
    if (counts[i]) queue.push({counts[i], static_cast<int>(i)});
  }
  while (queue.size() > 1) {
    const Item a = queue.top();
    queue.pop();
    const Item b = queue.top();
    queue.pop();
    nodes.push_back({a.first + b.first, a.second, b.second});
    queue.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
  }
  std::vector<u8> lengths(counts.size(), 0);
  std::vector<std::pair<int, int>> stack;
  if (!queue.empty()) stack.push_back({queue.top().second, 0});
  while (!stack.empty()) {
    const auto [index, depth] = stack.back();
    stack.pop_back();
    if (nodes[index].left < 0) {
      lengths[static_cast<size_t>(nodes[index].right)] = static_cast<u8>(std::min(depth, 255));
    } else {
      stack.push_back({nodes[index].left, depth + 1});
      stack.push_back({nodes[index].right, depth + 1});
    }
  }
  return lengths;
}

}  // namespace

PrefixCode PrefixCode::FromCounts(std::vector<u32> counts, u32 max_length) {
  int used = 0;
  for (u32 c : counts) used += c != 0;
  // A lone symbol would be the tree's root with length 0, so unused symbols are added until there
  // are two.
  for (size_t i = 0; used < 2 && i < counts.size(); ++i)
    if (!counts[i]) {
      counts[i] = 1;
      ++used;
    }
  PrefixCode code;
  for (;;) {
    code.lengths = huffman_lengths(counts);
    if (*std::max_element(code.lengths.begin(), code.lengths.end()) <= max_length) break;
    // Rounding up keeps each used count at 1 or more, so no symbol loses its code while the tree
    // gets flatter.
    for (u32 &c : counts)
      if (c) c = (c + 1) / 2;
  }
  code.codes.assign(counts.size(), 0);
  // Codes count up within a length and shift left between lengths: lengths 1, 2, 2 give 0, 10, 11
  // in binary.
  u32 next = 0;
  for (u32 len = 1; len <= max_length; ++len) {
    for (size_t i = 0; i < counts.size(); ++i)
      if (code.lengths[i] == len) code.codes[i] = next++;
    next <<= 1;
  }
  return code;
}
