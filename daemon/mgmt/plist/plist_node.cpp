// Building and querying property-list dictionaries and arrays.
#include "daemon/mgmt/plist/plist_node.h"

#include <cstring>

#include "daemon/mgmt/plist/plist_base64.h"

namespace {

// With a container type this yields an empty dict or array, which the get-or-create and add_new
// functions rely on.
PListNode Scalar(uint32_t type) {
  PListNode node;
  node.type = type;
  return node;
}

// Stores the text unchanged for strings and both data forms; the type alone says whether it is
// plain text, raw bytes or base64.
PListNode Text(uint32_t type, const std::string &text) {
  PListNode node = Scalar(type);
  node.text = text;
  return node;
}

PListNode Flag(bool flag) {
  PListNode node = Scalar(PLIST_BOOL);
  node.flag = flag;
  return node;
}

PListNode Integer(int64_t n) {
  PListNode node = Scalar(PLIST_INTEGER);
  node.integer = n;
  return node;
}

PListNode Real(double x) {
  PListNode node = Scalar(PLIST_REAL);
  node.real = x;
  return node;
}

PListNode Date(int64_t seconds) {
  PListNode node = Scalar(PLIST_DATE);
  node.date = seconds;
  return node;
}

PListNode Dict(const PListDict &members) {
  PListNode node = Scalar(PLIST_DICT);
  node.dict = members;
  return node;
}

PListNode Array(const PListArray &elements) {
  PListNode node = Scalar(PLIST_ARRAY);
  node.array = elements;
  return node;
}

// Shared by the typed getters. An absent key and a value of another type both give null, so
// callers of the getters cannot tell the two apart. The pointer leads into the map and lasts until
// that entry is erased.
const PListNode *Find(const PListDict &dict, const std::string &key, uint32_t type) {
  auto it = dict.find(key);
  if (it == dict.end() || it->second.type != type) return nullptr;
  return &it->second;
}

}  // namespace

PListNode plist_string(const char *text) {
  // Straight into the value: a passing copy would be freed unwiped.
  PListNode node = Scalar(PLIST_STRING);
  // Copying stops at the first zero byte, so bytes that may contain one belong in plist_data,
  // which takes a std::string with its length.
  if (text) node.text = text;
  return node;
}

PListNode plist_integer(int64_t n) { return Integer(n); }

PListNode plist_data(const std::string &bytes) { return Text(PLIST_DATA, bytes); }

// Must run before plist_ptr_free, which reads the pointer. It overwrites without freeing, so a
// holder that already owns a value has to be freed first.
void plist_ptr_init(PListNode **holder) { *holder = nullptr; }

void plist_ptr_free(PListNode **holder) {
  // Held documents carry passwords and keys.
  plist_wipe(*holder);
  // Both the wipe and delete accept null, and the holder is null afterwards, so freeing an empty
  // or already freed holder does nothing.
  delete *holder;
  *holder = nullptr;
}

// Visits both containers whatever the type says, because a node can hold members its type does not
// name. Only values are overwritten: keys are const inside the map and keep their bytes. The
// recursion goes as deep as the value is nested.
void plist_wipe(PListNode *value) {
  if (!value) return;
  std::string &text = value->text;
  // explicit_bzero is used because a plain memset just before a free may be optimised away. The
  // length is the capacity, not the size: a text cut from 20 bytes to 5 can still have the old
  // tail in its storage.
  explicit_bzero(text.data(), text.capacity());
  for (PListNode &element : value->array) plist_wipe(&element);
  for (auto &member : value->dict) plist_wipe(&member.second);
}

// Map entries do not move, so the pointer survives inserts of other keys and ends only when this
// entry is erased.
PListNode *plist_dict_find(PListDict &dict, const std::string &key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

// The type is not checked. On a string node the result points to its unused dict, and filling that
// leaves the type a string, so the writer would ignore the new members. plist_dict_child_dict is
// the call that converts the node.
PListDict *plist_dict_find_dict(PListDict &dict, const std::string &key) {
  PListNode *node = plist_dict_find(dict, key);
  return node ? &node->dict : nullptr;
}

PListArray *plist_dict_find_array(PListDict &dict, const std::string &key) {
  PListNode *node = plist_dict_find(dict, key);
  return node ? &node->array : nullptr;
}

std::pair<std::string, bool> plist_dict_get_string(const PListDict &dict, const std::string &key,
                                                   const std::string &def) {
  const PListNode *node = Find(dict, key, PLIST_STRING);
  // Both branches must build the same pair type for the conditional to compile. The text is
  // copied, so the result stays valid after the dictionary changes.
  return node ? std::make_pair(node->text, true) : std::make_pair(def, false);
}

std::pair<bool, bool> plist_dict_get_bool(const PListDict &dict, const std::string &key, bool def) {
  const PListNode *node = Find(dict, key, PLIST_BOOL);
  return node ? std::make_pair(node->flag, true) : std::make_pair(def, false);
}

std::pair<int64_t, bool> plist_dict_get_integer(const PListDict &dict, const std::string &key,
                                                int64_t def) {
  const PListNode *node = Find(dict, key, PLIST_INTEGER);
  return node ? std::make_pair(node->integer, true) : std::make_pair(def, false);
}

std::pair<double, bool> plist_dict_get_real(const PListDict &dict, const std::string &key,
                                            double def) {
  const PListNode *node = Find(dict, key, PLIST_REAL);
  return node ? std::make_pair(node->real, true) : std::make_pair(def, false);
}

std::pair<int64_t, bool> plist_dict_get_date(const PListDict &dict, const std::string &key,
                                             int64_t def) {
  const PListNode *node = Find(dict, key, PLIST_DATE);
  return node ? std::make_pair(node->date, true) : std::make_pair(def, false);
}

// Raw data is returned as stored and base64 data is decoded on each read. A PLIST_STRING is
// refused even if its text happens to be base64.
std::pair<std::string, bool> plist_dict_get_data(const PListDict &dict, const std::string &key,
                                                 const std::string &def) {
  if (const PListNode *node = Find(dict, key, PLIST_DATA)) return {node->text, true};
  if (const PListNode *node = Find(dict, key, PLIST_DATA_BASE64))
    return {base64_decode_string(node->text), true};
  return {def, false};
}

// The mirror of plist_dict_get_data: stored base64 comes back unchanged, and raw bytes are
// encoded, so "hi" reads as "aGk=".
std::pair<std::string, bool> plist_dict_get_data_base64(const PListDict &dict,
                                                        const std::string &key,
                                                        const std::string &def) {
  if (const PListNode *node = Find(dict, key, PLIST_DATA_BASE64)) return {node->text, true};
  if (const PListNode *node = Find(dict, key, PLIST_DATA))
    return {base64_encode_string(node->text), true};
  return {def, false};
}

// Returns a deep copy whose cost grows with the subtree, and edits to it do not reach the
// dictionary. To change members in place, use plist_dict_find_dict or plist_dict_child_dict.
std::pair<PListDict, bool> plist_dict_get_dict(const PListDict &dict, const std::string &key) {
  const PListNode *node = Find(dict, key, PLIST_DICT);
  return node ? std::make_pair(node->dict, true) : std::make_pair(PListDict(), false);
}

std::pair<PListArray, bool> plist_dict_get_array(const PListDict &dict, const std::string &key) {
  const PListNode *node = Find(dict, key, PLIST_ARRAY);
  return node ? std::make_pair(node->array, true) : std::make_pair(PListArray(), false);
}

// Assignment replaces the whole node, so no member of the earlier value remains. The typed setters
// below do the same with a freshly built node.
void plist_dict_set(PListDict &dict, const std::string &key, const PListNode &value) {
  dict[key] = value;
}

void plist_dict_set_string(PListDict &dict, const std::string &key, const std::string &text) {
  dict[key] = Text(PLIST_STRING, text);
}

void plist_dict_set_bool(PListDict &dict, const std::string &key, bool flag) {
  dict[key] = Flag(flag);
}

void plist_dict_set_integer(PListDict &dict, const std::string &key, int64_t n) {
  dict[key] = Integer(n);
}

void plist_dict_set_real(PListDict &dict, const std::string &key, double x) {
  dict[key] = Real(x);
}

void plist_dict_set_date(PListDict &dict, const std::string &key, int64_t seconds) {
  dict[key] = Date(seconds);
}

void plist_dict_set_data(PListDict &dict, const std::string &key, const std::string &bytes) {
  dict[key] = Text(PLIST_DATA, bytes);
}

// The text is kept as given; conversion happens only when plist_dict_get_data reads it.
void plist_dict_set_data_base64(PListDict &dict, const std::string &key, const std::string &text) {
  dict[key] = Text(PLIST_DATA_BASE64, text);
}

void plist_dict_set_dict(PListDict &dict, const std::string &key, const PListDict &members) {
  dict[key] = Dict(members);
}

void plist_dict_set_array(PListDict &dict, const std::string &key, const PListArray &elements) {
  dict[key] = Array(elements);
}

PListDict &plist_dict_child_dict(PListDict &dict, const std::string &key) {
  PListNode &node = dict[key];
  // A new key starts as a default node, whose type is PLIST_ARRAY, so it takes this branch as
  // well. An existing dict is left alone, and repeated calls return the same object with its
  // members.
  if (node.type != PLIST_DICT) node = Scalar(PLIST_DICT);
  return node.dict;
}

PListArray &plist_dict_child_array(PListDict &dict, const std::string &key) {
  PListNode &node = dict[key];
  // A new key already has the array type and passes unchanged; only a value of another type is
  // discarded.
  if (node.type != PLIST_ARRAY) node = Scalar(PLIST_ARRAY);
  return node.array;
}

// Erasing an absent key does nothing. Pointers and references into the erased value become
// invalid.
void plist_dict_erase(PListDict &dict, const std::string &key) { dict.erase(key); }

void plist_dict_clear(PListDict &dict) { dict.clear(); }

void plist_array_add(PListArray &array, const PListNode &value) { array.push_back(value); }

void plist_array_add_string(PListArray &array, const std::string &text) {
  array.push_back(Text(PLIST_STRING, text));
}

void plist_array_add_bool(PListArray &array, bool flag) { array.push_back(Flag(flag)); }

void plist_array_add_integer(PListArray &array, int64_t n) { array.push_back(Integer(n)); }

void plist_array_add_real(PListArray &array, double x) { array.push_back(Real(x)); }

void plist_array_add_date(PListArray &array, int64_t seconds) { array.push_back(Date(seconds)); }

void plist_array_add_data(PListArray &array, const std::string &bytes) {
  array.push_back(Text(PLIST_DATA, bytes));
}

void plist_array_add_dict(PListArray &array, const PListDict &members) {
  array.push_back(Dict(members));
}

void plist_array_add_array(PListArray &array, const PListArray &elements) {
  array.push_back(Array(elements));
}

// The caller fills the new element inside the array, which avoids the deep copy that
// plist_array_add_dict makes of its members.
PListDict &plist_array_add_new_dict(PListArray &array) {
  array.push_back(Scalar(PLIST_DICT));
  return array.back().dict;
}

PListArray &plist_array_add_new_array(PListArray &array) {
  array.push_back(Scalar(PLIST_ARRAY));
  return array.back().array;
}

void plist_array_clear(PListArray &array) { array.clear(); }
