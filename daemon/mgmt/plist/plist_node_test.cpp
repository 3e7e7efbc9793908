/*
 * Checks the dictionary, array and holder operations on small values built in memory, with no
 * reader or writer involved. Each test builds its own containers, so they share no state and can
 * run in any order. Most go through the public setters and getters, and look at a node's type or
 * members directly where a getter would hide what is stored.
 */
#include "daemon/mgmt/plist/plist_node.h"

#include <gtest/gtest.h>

namespace {

TEST(PListDict, TypedReadsGiveDefaultForMissingOrOtherType) {
  PListDict dict;
  plist_dict_set_integer(dict, "n", 7);
  plist_dict_set_string(dict, "s", "text");
  EXPECT_EQ(plist_dict_get_string(dict, "n", "def"), std::make_pair(std::string("def"), false));
  EXPECT_EQ(plist_dict_get_string(dict, "x", "def"), std::make_pair(std::string("def"), false));
  EXPECT_EQ(plist_dict_get_string(dict, "s", "def"), std::make_pair(std::string("text"), true));
  EXPECT_EQ(plist_dict_get_integer(dict, "n", -1), std::make_pair(int64_t{7}, true));
  // The default is true here so that the result can only have come from the default, not from the
  // stored 7.
  EXPECT_EQ(plist_dict_get_bool(dict, "n", true), std::make_pair(true, false));
  EXPECT_FALSE(plist_dict_get_dict(dict, "s").second);
  EXPECT_FALSE(plist_dict_get_array(dict, "s").second);
}

TEST(PListDict, DataReadsConvertBetweenBothForms) {
  PListDict dict;
  plist_dict_set_data_base64(dict, "b64", "aGk=");
  plist_dict_set_data(dict, "raw", "hi");
  plist_dict_set_data(dict, "empty", "");
  EXPECT_EQ(plist_dict_get_data(dict, "b64", "").first, "hi");
  EXPECT_EQ(plist_dict_get_data(dict, "raw", "").first, "hi");
  EXPECT_EQ(plist_dict_get_data_base64(dict, "raw", "x").first, "aGk=");
  // The default "x" differs from the stored empty data, which proves that an empty value counts as
  // found.
  EXPECT_EQ(plist_dict_get_data_base64(dict, "empty", "x"), std::make_pair(std::string(), true));
}

TEST(PListDict, ContainerLookupsAndGetOrCreate) {
  PListDict dict;
  plist_dict_set_string(dict, "s", "text");
  EXPECT_EQ(plist_dict_find_dict(dict, "missing"), nullptr);
  PListDict *inner = plist_dict_find_dict(dict, "s");
  ASSERT_NE(inner, nullptr);
  // The pointer leads to the string node's own unused dict, hence not null but empty.
  EXPECT_TRUE(inner->empty());

  PListDict &child = plist_dict_child_dict(dict, "s");
  EXPECT_EQ(dict["s"].type, PLIST_DICT);
  plist_dict_set_bool(child, "flag", true);
  // A second call must find the dict and keep it; replacing it would lose "flag", which the next
  // check reads.
  EXPECT_EQ(&plist_dict_child_dict(dict, "s"), &child);
  EXPECT_TRUE(plist_dict_get_bool(child, "flag", false).first);

  plist_dict_child_array(dict, "s");
  EXPECT_EQ(dict["s"].type, PLIST_ARRAY);
  plist_dict_erase(dict, "s");
  EXPECT_EQ(plist_dict_find(dict, "s"), nullptr);
}

TEST(PListDict, KeysIterateInUnsignedByteOrder) {
  PListDict dict;
  // As a signed char, 0xC3 would be negative and sort first; std::string compares bytes as
  // unsigned, which puts it last.
  for (const char *key : {"b", "a", "B", "AB", "A", "\xc3\xa9"}) plist_dict_set_bool(dict, key, true);
  std::vector<std::string> keys;
  for (const auto &member : dict) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "AB", "B", "a", "b", "\xc3\xa9"}));
}

TEST(PListDict, StoreReplacesAndCopiesAreDeep) {
  PListDict dict;
  plist_dict_set_integer(dict, "k", 1);
  plist_dict_set_string(dict, "k", "now a string");
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict["k"].type, PLIST_STRING);

  PListDict members;
  plist_dict_set_integer(members, "n", 1);
  plist_dict_set_dict(dict, "copy", members);
  // Changing the source after the store must leave the stored copy at 1.
  plist_dict_set_integer(members, "n", 2);
  EXPECT_EQ(plist_dict_get_integer(*plist_dict_find_dict(dict, "copy"), "n", 0).first, 1);
}

TEST(PListArray, AppendsKeepOrderAndDuplicates) {
  PListArray array;
  plist_array_add_integer(array, 5);
  plist_array_add_integer(array, 5);
  plist_array_add_string(array, "s");
  plist_array_add_real(array, 2.5);
  plist_array_add_date(array, 60);
  // The explicit length is needed because a C string would end at the leading zero byte.
  plist_array_add_data(array, std::string("\0\1", 2));
  // The reference is used before the next append, which may reallocate the array and leave it
  // dangling.
  PListDict &dict = plist_array_add_new_dict(array);
  plist_dict_set_bool(dict, "x", false);
  plist_array_add_new_array(array);
  ASSERT_EQ(array.size(), 8u);
  const uint32_t types[] = {PLIST_INTEGER, PLIST_INTEGER, PLIST_STRING, PLIST_REAL,
                            PLIST_DATE,    PLIST_DATA,    PLIST_DICT,   PLIST_ARRAY};
  for (size_t i = 0; i < array.size(); ++i) EXPECT_EQ(array[i].type, types[i]) << i;
  EXPECT_EQ(array[6].dict.size(), 1u);
  EXPECT_EQ(array[5].text.size(), 2u);
  plist_array_clear(array);
  EXPECT_TRUE(array.empty());
}

TEST(PListHolder, FreeReleasesAndNulls) {
  PListNode *holder;
  plist_ptr_init(&holder);
  EXPECT_EQ(holder, nullptr);
  // Freeing a holder that owns nothing must be harmless.
  plist_ptr_free(&holder);
  EXPECT_EQ(holder, nullptr);
  holder = new PListNode();
  // The node keeps its default array type while its dict gains a member, so the wipe meets a
  // container that the type does not name.
  plist_dict_set_string(holder->dict, "a", "b");
  plist_ptr_free(&holder);
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
