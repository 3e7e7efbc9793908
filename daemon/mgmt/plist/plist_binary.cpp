// Reading binary property lists. Objects live between the 8-byte header and
// the offset table; every read is checked against that area. The object
// graph is walked once to count what it expands to before any value is
// built, so cycles, deep nesting and exponential sharing cost nothing.
#include "daemon/mgmt/plist/plist_binary.h"

#include <cstring>

namespace {

// Turns a bplist00 buffer into a PListNode tree. read() takes the sizes and positions from the
// trailer, lets count_values() walk the graph, and then read_object() and read_container() build
// the tree by calling each other. Both passes go through read_head(), which finds an object
// through the offset table and works out its count and content position. The trailer members must
// be set before the other methods run, and document_ is good only during read().
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr size_t kMinDocument = 40;

// One UTF-16 code unit as UTF-8; surrogate halves are not paired.
void AppendUtf8(std::string *out, unsigned u) {
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    // 0xE9 becomes 0xC0 + 3 and 0x80 + 0x29, the bytes C3 A9.
    out->push_back(static_cast<char>(0xC0 + (u >> 6)));
    out->push_back(static_cast<char>(0x80 + (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 + (u >> 12)));
    out->push_back(static_cast<char>(0x80 + ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 + (u & 0x3F)));
  }
}

bool IsContainer(uint32_t kind) { return kind == 0xA || kind == 0xD; }

}  // namespace

int PListBinaryReader::read(const uint8_t *document, size_t length) {
  result_ = PListNode();
  if (length < kMinDocument || memcmp(document, "bplist00", kHeaderSize) != 0) return kRefused;
  document_ = document;
  length_ = length;
  const size_t trailer = length - kTrailerSize;
  offset_size_ = document[trailer + 6];
  reference_size_ = document[trailer + 7];
  uint64_t value = 0;
  // The count, top object and table position are big-endian fields of eight bytes at trailer
  // offsets 8, 16 and 24. Taking the low four bytes keeps the sum below far from 64-bit overflow.
  read_uint(trailer + 12, 4, &value);
  object_count_ = value;
  read_uint(trailer + 20, 4, &top_object_);
  read_uint(trailer + 28, 4, &table_position_);
  // The table must end exactly where the trailer starts: one object of one byte with 2-byte
  // offsets gives 9 + 2 * 1 + 32 = 43 bytes. This also ties object_count_ to the document's
  // length, which limits the two vectors sized from it.
  if (offset_size_ < 1 || offset_size_ > 4 || table_position_ < kHeaderSize ||
      table_position_ + offset_size_ * object_count_ + kTrailerSize != length)
    return kRefused;
  in_progress_.assign(object_count_, 0);
  expansion_.assign(object_count_, 0);
  const uint64_t values = count_values(top_object_, 0);
  if (values == 0 || values > kPListMaxBinaryValues) return kRefused;
  return read_object(&result_, top_object_, 0);
}

// Reads big-endian. Testing at first keeps length_ - at from wrapping, and on failure the caller's
// value is left alone.
bool PListBinaryReader::read_uint(size_t at, size_t size, uint64_t *value) const {
  if (at > length_ || size > length_ - at) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | document_[at + i];
  *value = v;
  return true;
}

// Success means the position lies after the header and before the table, so read_head() can read
// the marker there without another check.
bool PListBinaryReader::object_at(uint64_t index, size_t *position) const {
  if (index >= object_count_ || offset_size_ < 1 || offset_size_ > 4) return false;
  uint64_t value = 0;
  if (!read_uint(table_position_ + index * offset_size_, offset_size_, &value)) return false;
  if (value < kHeaderSize || value >= table_position_) return false;
  *position = static_cast<size_t>(value);
  return true;
}

bool PListBinaryReader::read_head(uint64_t index, ObjectHead *head) const {
  size_t position = 0;
  if (!object_at(index, &position)) return false;
  const size_t end = static_cast<size_t>(table_position_);
  head->marker = document_[position];
  head->kind = head->marker >> 4;
  head->count = head->marker & 0x0F;
  head->content = position + 1;
  // A low half of 15 means the count follows as an integer object: 5F 10 14 is a string whose
  // one-byte count is 20, with content three bytes after the marker. Kind 0 is left out because
  // its low half is the value itself.
  if (head->count == 15 && head->kind != 0) {
    const size_t at = head->content;
    if (at >= end || (document_[at] >> 4) != 1 || (document_[at] & 0x0F) > 3) return false;
    const size_t size = size_t{1} << (document_[at] & 0x0F);
    if (size > end - at - 1 || !read_uint(at + 1, size, &head->count)) return false;
    // With the count below 2^32, doubling it for a dictionary cannot overflow.
    head->count &= 0xFFFFFFFF;
    head->content = at + 1 + size;
  }
  if (IsContainer(head->kind)) {
    const uint64_t references = head->kind == 0xA ? head->count : 2 * head->count;
    // Dividing the space left avoids an overflowing product. Once this holds, each reference of
    // the container lies before the table, which is why count_values() need not test
    // read_references().
    if (reference_size_ < 1 || reference_size_ > 4 ||
        references > (table_position_ - head->content) / reference_size_)
      return false;
  }
  return true;
}

// Reference i of a container: element i, or for a dictionary keys first,
// then values.
bool PListBinaryReader::read_references(const ObjectHead &head, uint64_t i,
                                        uint64_t *index) const {
  return read_uint(head.content + i * reference_size_, reference_size_, index);
}

uint64_t PListBinaryReader::count_values(uint64_t index, size_t depth) {
  ObjectHead head;
  // read_head() must come before in_progress_ is indexed, since it is what proves index to be in
  // range. An object still in progress has been reached from inside itself.
  if (depth >= kPListMaxDepth || !read_head(index, &head) || in_progress_[index]) return 0;
  if (!IsContainer(head.kind)) return 1;
  // A known count is returned without walking down again, so nesting is not measured anew from
  // this depth; read_object() has its own depth test for that.
  if (expansion_[index] != 0) return expansion_[index];
  const uint64_t references = head.kind == 0xA ? head.count : 2 * head.count;
  uint64_t total = 1;
  in_progress_[index] = 1;
  for (uint64_t i = 0; i < references && total <= kPListMaxBinaryValues; ++i) {
    uint64_t child = 0;
    read_references(head, i, &child);
    const uint64_t values = count_values(child, depth + 1);
    // Zero passes up through every caller, so one bad object refuses the document.
    if (values == 0) {
      total = 0;
      break;
    }
    total += values;
  }
  // Cleared on the way out, so that a second reference from a sibling counts as sharing and not as
  // a cycle.
  in_progress_[index] = 0;
  expansion_[index] = total;
  return total;
}

int PListBinaryReader::read_object(PListNode *place, uint64_t index, size_t depth) {
  ObjectHead head;
  if (depth >= kPListMaxDepth || !read_head(index, &head)) return kRefused;
  const size_t available = static_cast<size_t>(table_position_) - head.content;
  const uint64_t count = head.count;
  const uint8_t *content = document_ + head.content;

  *place = PListNode();
  switch (head.kind) {
    case 0x0:
      if (head.marker != 0x08 && head.marker != 0x09) return kRefused;
      place->type = PLIST_BOOL;
      place->flag = head.marker == 0x09;
      return 0;
    case 0x1: {
      // The low half is a power of two: sizes of 1, 2, 4 and 8 bytes pass. Shorter values are
      // zero-extended, so four FF bytes give 4294967295, while eight give -1.
      if (count > 3 || (size_t{1} << count) > available) return kRefused;
      uint64_t value = 0;
      read_uint(head.content, size_t{1} << count, &value);
      place->type = PLIST_INTEGER;
      place->integer = static_cast<int64_t>(value);
      return 0;
    }
    case 0x4:
    case 0x5:
      if (count > available) return kRefused;
      place->type = head.kind == 0x4 ? PLIST_DATA : PLIST_STRING;
      place->text.assign(reinterpret_cast<const char *>(content), count);
      return 0;
    case 0x6:
      // Here count is in 16-bit units, two bytes each.
      if (count > available / 2) return kRefused;
      place->type = PLIST_STRING;
      for (size_t i = 0; i < count; ++i)
        AppendUtf8(&place->text, (content[2 * i] << 8) | content[2 * i + 1]);
      return 0;
    // A UID's number is not kept; place stays the default node set above.
    case 0x8:
      return 0;
    case 0xA:
    case 0xD:
      return read_container(place, head, depth);
    default:
      return kRefused;
  }
}

int PListBinaryReader::read_container(PListNode *place, const ObjectHead &head, size_t depth) {
  const uint64_t count = head.count;
  if (head.kind == 0xA) {
    place->type = PLIST_ARRAY;
    // Sized once before the elements are read, so the pointers handed to read_object() stay valid.
    place->array.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t ref = 0;
      if (!read_references(head, i, &ref) || read_object(&place->array[i], ref, depth + 1) != 0)
        return kRefused;
    }
    return 0;
  }
  place->type = PLIST_DICT;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key_ref = 0, value_ref = 0;
    PListNode key;
    // Key i pairs with reference count + i: in D2 01 02 03 03 the keys are objects 1 and 2, and
    // both values are object 3.
    if (!read_references(head, i, &key_ref) || !read_references(head, count + i, &value_ref) ||
        read_object(&key, key_ref, depth + 1) != 0 || key.type != PLIST_STRING)
      return kRefused;
    // A repeated key keeps its last value.
    PListNode &value = place->dict.try_emplace(std::move(key.text)).first->second;
    // read_object() resets the node first, so nothing of an earlier value under this key remains.
    if (read_object(&value, value_ref, depth + 1) != 0) return kRefused;
  }
  return 0;
}
