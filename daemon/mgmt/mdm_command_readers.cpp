// Typed reads of a command's keys over the property-list lookups.
#include "daemon/mgmt/mdm_command_readers.h"

// The output is overwritten even when the key is absent, so a default set by the caller beforehand
// does not survive.
bool mdm_read_string(const PListDict &command, const char *key, std::string *out) {
  auto [text, present] = plist_dict_get_string(command, key, "");
  *out = std::move(text);
  return present;
}

bool mdm_read_data(const PListDict &command, const char *key, std::string *out) {
  auto [bytes, present] = plist_dict_get_data(command, key, "");
  *out = std::move(bytes);
  return present;
}

bool mdm_read_i64(const PListDict &command, const char *key, i64 *out) {
  const auto [value, present] = plist_dict_get_integer(command, key, 0);
  *out = value;
  return present;
}

bool mdm_read_u32(const PListDict &command, const char *key, u32 *out) {
  const auto [value, present] = plist_dict_get_integer(command, key, 0);
  // The range is checked before the cast, which would wrap: 4294967295 is accepted, while
  // 4294967296 would become 0 and -1 would become 4294967295.
  if (!present || value < 0 || value > static_cast<i64>(UINT32_MAX)) {
    *out = 0;
    return false;
  }
  *out = static_cast<u32>(value);
  return true;
}

bool mdm_read_string_array(const PListDict &command, const char *key,
                           std::vector<std::string> *out) {
  out->clear();
  const auto found = command.find(key);
  if (found == command.end() || found->second.type != PLIST_ARRAY) return false;
  // An array without strings, such as [1, 2], still returns true with an empty output, so callers
  // that need an element must test for that too.
  for (const PListNode &element : found->second.array)
    if (element.type == PLIST_STRING) out->push_back(element.text);
  return true;
}
