// Structures filled deterministically from their descriptors, compared
// member by member, and held zero-filled, for the schema's whole-registry
// tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "schema/runtime/engine.h"

namespace schema_test {

// Enough fill variants to give every member each of its edge values: a
// multiple of every pattern count.
constexpr unsigned kFillVariants = 12;

// Fills a structure so that each scalar, text and array of it takes one of
// its edge values; the variant shifts which member takes which.
class Filler {
 public:
  // The variant is the counter's starting value, so equal variants fill equal structures. Over the
  // twelve variants 0 to 11 the first six-way pick meets each of its patterns twice.
  explicit Filler(unsigned variant) : next_(variant) {}

  // Recurses through the descriptor and overwrites obj without releasing anything, so obj must not
  // own memory yet. Afterwards it owns the blocks allocated for texts and arrays.
  void fill(const SchemaType *t, u8 *obj) {
    switch (t->kind) {
      case SchemaKind::Integer:
        fill_integer(t->size, obj);
        break;
      case SchemaKind::Bool:
        *obj = pick(2);
        break;
      case SchemaKind::Char: {
        static const u8 bytes[] = {0, 'a', 200, 127, ' ', 255};
        *obj = bytes[pick(6)];
        break;
      }
      case SchemaKind::Text: {
        const std::string text = heap_text();
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        // The pointer is stored with memcpy, which works at any alignment of obj.
        std::memcpy(obj, &copy, sizeof copy);
        break;
      }
      case SchemaKind::InlineText: {
        const std::string text = inline_text(t->size);
        std::memcpy(obj, text.c_str(), text.size() + 1);
        break;
      }
      case SchemaKind::Record:
        for (u32 i = 0; i < t->count; ++i) fill(t->members[i].type, obj + t->members[i].offset);
        break;
      case SchemaKind::Array: {
        i32 count = static_cast<i32>(pick(3));  // 0, 1 or 2 elements, inside the bounds
        // The bounds win over the pick: with bounds 1 to 2 the picks 0, 1, 2 give 1, 1, 2
        // elements. A negative max_count means no upper bound.
        if (count < t->min_count) count = t->min_count;
        if (t->max_count >= 0 && count > t->max_count) count = t->max_count;
        // An empty array gets a null pointer. Elements of size 0 still get a byte each, because
        // calloc may return null for a zero-sized request.
        u8 *items = count ? static_cast<u8 *>(std::calloc(count, t->element->size ? t->element->size : 1)) : nullptr;
        for (i32 i = 0; i < count; ++i) fill(t->element, items + i * t->element->size);
        std::memcpy(obj, &items, sizeof items);
        // The count lies directly behind the pointer, without padding.
        std::memcpy(obj + sizeof items, &count, sizeof count);
        break;
      }
      case SchemaKind::FixedArray:
        for (u32 i = 0; i < t->count; ++i) fill(t->element, obj + i * t->element->size);
        break;
      case SchemaKind::Alias:
        fill(t->element, obj);
        break;
    }
  }

 private:
  // One counter serves the whole structure, nested members included, so neighbouring members take
  // successive patterns.
  unsigned pick(unsigned n) { return next_++ % n; }

  // Works for sizes 1 to 8. Size 2, for example, gives 0, 1, 0xFFFF, 0x8000, 0x7FFF and 0x5A5A.
  void fill_integer(u32 size, u8 *obj) {
    // Size 8 is handled apart because shifting a 64-bit value by 64 bits is undefined.
    const u64 low = size >= 8 ? ~u64{0} : (u64{1} << (8 * size)) - 1;
    const u64 sign = u64{1} << (8 * size - 1);
    const u64 patterns[] = {0, 1, low, sign, sign - 1, 0x5A5A5A5A5A5A5A5Au & low};
    const u64 bits = patterns[pick(6)];
    std::memcpy(obj, &bits, size);
  }

  std::string heap_text() {
    switch (pick(4)) {
      case 0:
        return "";
      case 1:
        return "a";
      case 2:
        return std::string(1000, 'x');
      default:
        return "gr\xc3\xbc\xc3\x9f \xe2\x82\xac";
    }
  }

  // Up to capacity - 1 bytes, the most a buffer holds.
  std::string inline_text(u32 capacity) {
    const std::string non_ascii = "\xc3\xbc";
    switch (pick(4)) {
      case 0:
        return "";
      case 1:
        return capacity > 1 ? "a" : "";
      case 2:
        // Leaves one byte for the terminator; a capacity of 0 would wrap around here.
        return std::string(capacity - 1, 'x');
      default:
        // The two bytes and their terminator need a capacity of at least 3; a smaller buffer gets
        // the empty text instead of half a character.
        return capacity > non_ascii.size() ? non_ascii : "";
    }
  }

  unsigned next_;
};

// Where two structures of the same type first differ, or "" when they don't.
inline std::string difference(const SchemaType *t, const u8 *a, const u8 *b, const std::string &at) {
  switch (t->kind) {
    case SchemaKind::Integer:
    case SchemaKind::Bool:
    case SchemaKind::Char:
      return std::memcmp(a, b, t->size) == 0 ? "" : at;
    case SchemaKind::Text: {
      const char *x;
      const char *y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      // A null on either side counts as a difference, even when both are null.
      return x && y && std::strcmp(x, y) == 0 ? "" : at;
    }
    case SchemaKind::InlineText:
      // Bytes behind the terminator are ignored.
      return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0 ? "" : at;
    case SchemaKind::Record:
      for (u32 i = 0; i < t->count; ++i) {
        const SchemaMember &m = t->members[i];
        // The path grows on the way down, so a result reads like ".list[1].name" after the
        // caller's prefix.
        std::string d = difference(m.type, a + m.offset, b + m.offset, at + "." + m.key);
        if (!d.empty()) return d;
      }
      return "";
    case SchemaKind::Array: {
      const u8 *x;
      const u8 *y;
      i32 n;
      i32 k;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      std::memcpy(&n, a + sizeof x, sizeof n);
      std::memcpy(&k, b + sizeof y, sizeof k);
      // Checked before the elements, so that the loop stays inside both blocks. The pointers
      // themselves are not compared: two empty arrays are equal whether or not they have a block.
      if (n != k) return at + " (count)";
      for (i32 i = 0; i < n; ++i) {
        std::string d = difference(t->element, x + i * t->element->size, y + i * t->element->size,
                                   at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case SchemaKind::FixedArray:
      for (u32 i = 0; i < t->count; ++i) {
        std::string d = difference(t->element, a + i * t->element->size, b + i * t->element->size,
                                   at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    case SchemaKind::Alias:
      return difference(t->element, a, b, at);
  }
  // Reached when no case matches, so a kind not handled above shows up as a difference.
  return at + " (unknown kind)";
}

// Frees only its own block: texts and arrays that members point to must be released before it
// goes. Copying is deleted because two owners would free the block twice.
struct Structure {
  explicit Structure(u32 size) : bytes(static_cast<u8 *>(std::calloc(1, size ? size : 1))) {}
  ~Structure() { std::free(bytes); }
  Structure(const Structure &) = delete;
  Structure &operator=(const Structure &) = delete;
  u8 *bytes;
};

}  // namespace schema_test
