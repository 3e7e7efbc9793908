// Helpers shared by the schema tests: JSON text in and out, and structures
// that are released whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SCHEMA_TEST_ASAN 1
#endif
#endif

namespace schema_test {

struct JsonUnref {
  void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonUnref>;

inline JsonPtr parse(const char *text) {
  json_error_t error;
  JsonPtr json(json_loads(text, JSON_DECODE_ANY, &error));
  EXPECT_NE(json, nullptr) << text << ": " << error.text;
  return json;
}

// Compact JSON of a value, "(none)" for no value.
inline std::string dump(const json_t *json) {
  if (!json) return "(none)";
  char *text = json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string result = text ? text : "(unprintable)";
  std::free(text);
  return result;
}

// A copy of a member of a packed structure, which may not be bound to a
// reference where it lies.
template <typename T>
T packed(T value) {
  return value;
}

inline char *heap_text(const char *text) {
  const std::size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(std::malloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

// A zero-filled structure whose owned blocks are released through `release`
// when it goes out of scope, so a failing test leaks nothing either.
template <typename T>
class Owned {
 public:
  using ReleaseFn = int (*)(void *, void *, int);
  explicit Owned(ReleaseFn release) : release_(release) { std::memset(&value_, 0, sizeof value_); }
  ~Owned() {
    void *ctx = nullptr;
    release_(&ctx, &value_, 0);
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  T *get() { return &value_; }
  T *operator->() { return &value_; }

 private:
  ReleaseFn release_;
  T value_;
};

#ifdef SCHEMA_TEST_ASAN
// Whether a freed block still holds the `n` bytes of `data` past its first
// 16, which the allocator may reuse for its own bookkeeping.
inline bool freed_block_survives(const void *block, const void *data, std::size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(block, n);
  const bool same = std::memcmp(static_cast<const char *>(block) + 16, static_cast<const char *>(data) + 16, n - 16) == 0;
  ASAN_POISON_MEMORY_REGION(block, n);
  return same;
}
#endif

}  // namespace schema_test
