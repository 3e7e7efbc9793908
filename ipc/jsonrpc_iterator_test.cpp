/*
 * Checks the iterators that read JSON-RPC replies: error lists, path-value objects, enumerations
 * and arrays. The tests feed literal reply text to an RpcRequestBuilder, or to
 * rpc_reply_array_iterator for arrays, and step through what comes back. A new iterator already
 * stands on its first entry, so the loops read first and call Next() afterwards, and an empty one
 * has to be noticed before reading. The tests own the iterators and delete them; decoded lists are
 * released separately.
 */
#include "ipc/jsonrpc_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/jsonrpc_request.h"
#include "schema/generated/structs.h"

namespace {

constexpr u32 kStringList = 1645530171;

struct ErrorEntry {
  std::string name;  // "<none>" when Name() gives none
  bool error;
  u32 label;
  std::string text;  // "<none>" when ResultText() gives none
};

std::vector<ErrorEntry> walk(CEJsonRPCIteratorError *it) {
  std::vector<ErrorEntry> out;
  if (!it->Value()) return out;
  do {
    out.push_back({it->Name() ? it->Name() : "<none>", it->IsError() != 0, it->LabelId(),
                   it->ResultText() ? it->ResultText() : "<none>"});
  } while (it->Next());
  return out;
}

// Found by argument-dependent lookup when std::vector compares its elements, so it has to stay in
// the namespace of ErrorEntry.
bool operator==(const ErrorEntry &a, const ErrorEntry &b) {
  return a.name == b.name && a.error == b.error && a.label == b.label && a.text == b.text;
}

TEST(ErrorIterator, SuccessRepliesGiveNoIterator) {
  RpcRequestBuilder b("P", "", 1, 2);
  for (const char *reply :
       {R"({"id": 1, "result": 0})", R"({"id": 1, "result": []})", R"({"id": 1, "result": {}})"}) {
    // No reply here holds -5, so reading 1 afterwards proves that the id is stored even when no
    // iterator is returned.
    i64 id = -5;
    EXPECT_EQ(b.ErrorIterator(reply, &id), nullptr) << reply;
    EXPECT_EQ(id, 1) << reply;
  }
}

TEST(ErrorIterator, EntriesAreWalkedWithTheirTables) {
  RpcRequestBuilder b("P", "pre.", 1, 2);
  CEJsonRPCIteratorError *it = b.ErrorIterator(
      R"({"id": 4, "result": [
           {"prefix": "pre.a.b", "error_table": {"result": "CE_RET_OK", "result_EN": "ok", "label_ids": 7}},
           {"prefix": "other.c", "error_table": {"result": "CE_RET_RANGE", "result_EN": "out of range"}},
           {"error_table": {}}]})",
      nullptr);
  ASSERT_NE(it, nullptr);
  // With the prefix "pre." the path "pre.a.b" is cut to "a.b", while "other.c" does not match and
  // stays whole. An empty error_table still yields an entry, flagged as an error without label or
  // text.
  const std::vector<ErrorEntry> want = {
      {"a.b", false, 7, "ok"},
      {"other.c", true, RPC_LABEL_NONE, "out of range"},
      {"<none>", true, RPC_LABEL_NONE, "<none>"},
  };
  EXPECT_EQ(walk(it), want);
  EXPECT_FALSE(it->Next());
  delete it;
}

TEST(ErrorIterator, UnusableRepliesGiveOneSyntheticEntry) {
  RpcRequestBuilder b("P", "", 1, 2);
  struct Case {
    const char *reply;
    const char *result_ids;
  } cases[] = {
      {R"({"id": 1, "error": "engine busy"})", "engine busy"},
      {R"({"id": 1, "result": 3})", ""},
      {R"({"id": 1, "result": {"a": 1}})", ""},
      {R"({"id": 1, "result": "x"})", ""},
      {R"({"id": 1, "result": null})", ""},
      {R"({"id": 1})", ""},
      {"garbage", ""},
  };
  for (const Case &c : cases) {
    CEJsonRPCIteratorError *it = b.ErrorIterator(c.reply, nullptr);
    ASSERT_NE(it, nullptr) << c.reply;
    // The name is an empty string here, unlike the null name of an entry without a prefix. The
    // parentheses keep the commas of the braced list from splitting the macro arguments.
    EXPECT_EQ(walk(it), (std::vector<ErrorEntry>{{"", true, RPC_LABEL_NONE, "<none>"}})) << c.reply;
    EXPECT_STREQ(json_string_value(json_object_get(it->Value(), "result_ids")), c.result_ids);
    delete it;
  }
}

TEST(GetIterator, MembersInOrderWithThePrefixCut) {
  RpcRequestBuilder b("P", "p.", 1, 2);
  i64 id = 0;
  CEJsonRPCIteratorGet *it =
      b.GetIterator(R"({"id": 12, "result": {"p.a.b": 1, "q.c": ["x"], "p.": true}})", &id);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(id, 12);
  std::vector<std::string> names;
  // The result has three members, so the first Name() is not null. On an empty object it would be,
  // and a std::string cannot be built from null.
  do names.emplace_back(it->Name());
  while (it->Next());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "q.c", ""}));
  EXPECT_FALSE(it->Next());
  delete it;

  EXPECT_EQ(b.GetIterator(R"({"id": 1, "result": null})", nullptr), nullptr);
  EXPECT_EQ(b.GetIterator(R"({"id": 1, "error": "x", "result": {}})", nullptr), nullptr);
  // An empty object is not the same as a null result: it gives an iterator, but one that stands on
  // nothing.
  CEJsonRPCIteratorGet *empty = b.GetIterator(R"({"id": 1, "result": {}})", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Name(), nullptr);
  EXPECT_EQ(empty->Value(), nullptr);
  EXPECT_FALSE(empty->Next());
  delete empty;
}

TEST(GetIterator, DecodesTypedValues) {
  RpcRequestBuilder b("P", "", 1, 2);
  CEJsonRPCIteratorGet *it = b.GetIterator(R"({"id": 1, "result": {"l": ["a", "b"]}})", nullptr);
  ASSERT_NE(it, nullptr);
  StringList list{};
  EXPECT_EQ(it->DecodeValue(kStringList, &list, 0), &list);
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.items[0], "a");
  rpc_typed_release(0, kStringList, &list);
  delete it;
}

TEST(EnumIterator, InnerWalkOverObjectsAndArrays) {
  RpcRequestBuilder b("P", "", 1, 2);
  CEJsonRPCIteratorEnumGet *it = b.EnumIterator(
      R"({"id": 1, "result": {
           "e1": {"3": {"label": 30}, "7": {"label": 70}},
           "e2": [{"label": 1}, {}, {"label": 3}],
           "e3": {}}})",
      nullptr);
  ASSERT_NE(it, nullptr);
  std::vector<std::string> seen;
  do {
    std::string line = it->Name();
    // Only "e3" has neither key nor label, which marks an empty inner walk. The label alone would
    // not do as a test: the {} in "e2" has key 1 and no label.
    if (it->ValueKey() != -1 || it->Label() != RPC_LABEL_NONE) {
      do line += " " + std::to_string(it->ValueKey()) + "=" + std::to_string(it->Label());
      while (it->NextValue());
    }
    seen.push_back(line);
  } while (it->Next());
  const std::string none = std::to_string(RPC_LABEL_NONE);
  EXPECT_EQ(seen, (std::vector<std::string>{"e1 3=30 7=70", "e2 0=1 1=" + none + " 2=3", "e3"}));
  delete it;
}

TEST(ArrayIterator, IndexAndValue) {
  CEJsonRPCIteratorArray *it = rpc_reply_array_iterator(
      R"({"id": 1, "result": [{"index": 4, "value": ["z"]}, {"value": 5}]})", nullptr);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Index(), 4);
  StringList list{};
  EXPECT_EQ(it->DecodeValue(kStringList, &list, 0), &list);
  ASSERT_EQ(list.count, 1);
  rpc_typed_release(0, kStringList, &list);
  ASSERT_TRUE(it->Next());
  // An element without "index" reports -1, and the number 5 does not decode as a string list, so
  // there is nothing to release.
  EXPECT_EQ(it->Index(), -1);
  EXPECT_EQ(it->DecodeValue(kStringList, &list, 0), nullptr);
  EXPECT_FALSE(it->Next());
  delete it;

  CEJsonRPCIteratorArray *empty = rpc_reply_array_iterator(R"({"id": 1, "result": []})", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Current(), nullptr);
  EXPECT_FALSE(empty->Next());
  delete empty;
}

}  // namespace
