// The names the appliance gives system accounts it creates: what the
// system's account tools take everywhere (the login name rule of the
// shadow tools): at most 32 characters of a-z, 0-9, '_' and '-', not
// starting with a digit or '-', with an optional '$' at the end. Header
// only, so the settings check of the configuration engine shares it.
#pragma once

#include <cstring>

constexpr size_t kAccountNameMax = 32;

inline bool account_name_valid(const char *name) {
  const size_t length = strlen(name);
  if (length == 0 || length > kAccountNameMax) return false;
  const size_t body = name[length - 1] == '$' ? length - 1 : length;
  if (body == 0) return false;
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (size_t i = 1; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}
