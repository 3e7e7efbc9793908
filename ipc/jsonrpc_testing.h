// Test support for the JSON-RPC texts: comparing a text with the JSON it
// should hold, whatever the member order.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <string>

namespace jsonrpc_testing {

// Success when text parses to the same JSON as expected; frees text.
inline testing::AssertionResult json_text_is(char *text, const char *expected) {
  if (!text) return testing::AssertionFailure() << "no text";
  json_t *got = json_loads(text, JSON_DECODE_ANY, nullptr);
  json_t *want = json_loads(expected, JSON_DECODE_ANY, nullptr);
  const bool same = got && want && json_equal(got, want);
  const std::string shown(text);
  json_decref(got);
  json_decref(want);
  free(text);
  if (same) return testing::AssertionSuccess();
  return testing::AssertionFailure() << shown << "\n  expected " << expected;
}

// The same for a JSON value, which is released.
inline testing::AssertionResult json_is(json_t *value, const char *expected) {
  if (!value) return testing::AssertionFailure() << "no value";
  char *text = json_dumps(value, JSON_ENCODE_ANY);
  json_decref(value);
  return json_text_is(text, expected);
}

}  // namespace jsonrpc_testing
