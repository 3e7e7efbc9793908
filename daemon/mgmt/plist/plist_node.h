// One property-list value: the commands, policies and results exchanged with
// the management agents, with the operations that build and query it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

enum PListType : uint32_t {
  PLIST_ARRAY = 0,
  PLIST_DATA = 1,         // raw bytes in `text`
  PLIST_DATE = 2,
  PLIST_DICT = 3,
  PLIST_REAL = 4,
  PLIST_INTEGER = 5,
  PLIST_STRING = 6,
  PLIST_BOOL = 7,
  PLIST_DATA_BASE64 = 8,  // the base64 text of the bytes in `text`
};

struct PListNode;

// Keys ordered by unsigned bytes, a prefix before its extensions.
using PListDict = std::map<std::string, PListNode>;
using PListArray = std::vector<PListNode>;

// A value owns everything inside it; copies are deep. The default value is an
// empty array. Only the members the type names carry meaning.
struct PListNode {
  uint32_t type = PLIST_ARRAY;
  std::string text;
  int64_t date = 0;  // seconds since 1970-01-01T00:00:00Z
  double real = 0;
  int64_t integer = 0;
  bool flag = false;
  PListArray array;
  PListDict dict;
};

// Nesting depth and document size that both readers accept.
constexpr size_t kPListMaxDepth = 256;
constexpr size_t kPListMaxDocument = 16u << 20;

// Single values, for replies and entries built in one call. A null text
// gives an empty string.
PListNode plist_string(const char *text);
PListNode plist_integer(int64_t n);
PListNode plist_data(const std::string &bytes);

// Holder: an owning pointer made with new; null means no property list.
// Freeing wipes the value first (plist_wipe).
void plist_ptr_init(PListNode **holder);
void plist_ptr_free(PListNode **holder);

// Overwrites every text and data value at any depth, the whole storage of
// each, so that a value that carried a secret leaves no copy behind once
// freed. The value keeps its shape with texts of zero bytes.
void plist_wipe(PListNode *value);

// Lookups: null when the key is absent. The container lookups return the
// member of whatever value is stored (empty for another type).
PListNode *plist_dict_find(PListDict &dict, const std::string &key);
PListDict *plist_dict_find_dict(PListDict &dict, const std::string &key);
PListArray *plist_dict_find_array(PListDict &dict, const std::string &key);

// Typed reads: {value, true} when the key holds that type, else
// {default, false}.
std::pair<std::string, bool> plist_dict_get_string(const PListDict &dict, const std::string &key,
                                                   const std::string &def);
std::pair<bool, bool> plist_dict_get_bool(const PListDict &dict, const std::string &key, bool def);
std::pair<int64_t, bool> plist_dict_get_integer(const PListDict &dict, const std::string &key,
                                                int64_t def);
std::pair<double, bool> plist_dict_get_real(const PListDict &dict, const std::string &key,
                                            double def);
std::pair<int64_t, bool> plist_dict_get_date(const PListDict &dict, const std::string &key,
                                             int64_t def);
// Either data form, as raw bytes or as base64 text.
std::pair<std::string, bool> plist_dict_get_data(const PListDict &dict, const std::string &key,
                                                 const std::string &def);
std::pair<std::string, bool> plist_dict_get_data_base64(const PListDict &dict,
                                                        const std::string &key,
                                                        const std::string &def);
std::pair<PListDict, bool> plist_dict_get_dict(const PListDict &dict, const std::string &key);
std::pair<PListArray, bool> plist_dict_get_array(const PListDict &dict, const std::string &key);

// Stores: each replaces whatever the key held.
void plist_dict_set_string(PListDict &dict, const std::string &key, const std::string &text);
void plist_dict_set_bool(PListDict &dict, const std::string &key, bool flag);
void plist_dict_set_integer(PListDict &dict, const std::string &key, int64_t n);
void plist_dict_set_real(PListDict &dict, const std::string &key, double x);
void plist_dict_set_date(PListDict &dict, const std::string &key, int64_t seconds);
void plist_dict_set_data(PListDict &dict, const std::string &key, const std::string &bytes);
void plist_dict_set_data_base64(PListDict &dict, const std::string &key, const std::string &text);
void plist_dict_set_dict(PListDict &dict, const std::string &key, const PListDict &members);
void plist_dict_set_array(PListDict &dict, const std::string &key, const PListArray &elements);
void plist_dict_set(PListDict &dict, const std::string &key, const PListNode &value);

// Get-or-create: a value of another type under key is replaced by an empty
// container.
PListDict &plist_dict_child_dict(PListDict &dict, const std::string &key);
PListArray &plist_dict_child_array(PListDict &dict, const std::string &key);
void plist_dict_erase(PListDict &dict, const std::string &key);
void plist_dict_clear(PListDict &dict);

// Appends. A reference into an element stays valid only until the next
// append to the same array.
void plist_array_add(PListArray &array, const PListNode &value);
void plist_array_add_string(PListArray &array, const std::string &text);
void plist_array_add_bool(PListArray &array, bool flag);
void plist_array_add_integer(PListArray &array, int64_t n);
void plist_array_add_real(PListArray &array, double x);
void plist_array_add_date(PListArray &array, int64_t seconds);
void plist_array_add_data(PListArray &array, const std::string &bytes);
void plist_array_add_dict(PListArray &array, const PListDict &members);
void plist_array_add_array(PListArray &array, const PListArray &elements);
PListDict &plist_array_add_new_dict(PListArray &array);
PListArray &plist_array_add_new_array(PListArray &array);
void plist_array_clear(PListArray &array);
