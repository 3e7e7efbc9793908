// The binary property-list reader ("bplist00"): booleans, integers, data,
// ASCII and UTF-16 strings, arrays, dictionaries and UIDs. Every offset,
// reference, count and length is checked against the document; nesting,
// self-containment and the number of values produced are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "daemon/mgmt/plist/plist_node.h"

// Values one document may produce: an object referenced twice is read twice,
// so shared references could otherwise expand without bound.
constexpr size_t kPListMaxBinaryValues = 1000000;

class PListBinaryReader {
 public:
  static constexpr int kRefused = 13;

  // 0 with the top object ready for take_result(), or kRefused. The
  // document must outlive the call only.
  int read(const uint8_t *document, size_t length);
  // The top object, moved out of the reader.
  PListNode take_result() { return std::move(result_); }

 private:
  // The marker of object index and where its content starts, with the
  // count taken from a following integer object when the marker says so.
  struct ObjectHead {
    uint8_t marker;
    uint32_t kind;
    uint64_t count;
    size_t content;
  };
  bool read_head(uint64_t index, ObjectHead *head) const;
  // Values the object expands to (saturating above the cap), counted
  // before anything is built; 0 for a refused graph (a cycle, nesting past
  // the cap, a reference that points nowhere).
  uint64_t count_values(uint64_t index, size_t depth);
  bool read_references(const ObjectHead &head, uint64_t i, uint64_t *index) const;
  int read_object(PListNode *place, uint64_t index, size_t depth);
  int read_container(PListNode *place, const ObjectHead &head, size_t depth);
  // The position of object index, or false when it has none inside the
  // object area.
  bool object_at(uint64_t index, size_t *position) const;
  bool read_uint(size_t at, size_t size, uint64_t *value) const;

  const uint8_t *document_ = nullptr;
  size_t length_ = 0;
  size_t offset_size_ = 0;
  size_t reference_size_ = 0;
  uint64_t object_count_ = 0;
  uint64_t top_object_ = 0;
  uint64_t table_position_ = 0;
  std::vector<uint8_t> in_progress_;  // per object: being read further up
  std::vector<uint64_t> expansion_;   // per object: count_values, 0 when not yet known
  PListNode result_;
};
