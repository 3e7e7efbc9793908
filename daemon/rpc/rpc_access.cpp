// The method check and the secret masking of unprivileged RPC clients.
#include "daemon/rpc/rpc_access.h"

#include <jansson.h>

#include <cstring>
#include <string>

#include "ipc/config_rpc.h"
#include "platform/str.h"

namespace {

// Decides which calls an unprivileged client may make and blanks secret strings in answers.
// rpc_request_is_read_only goes by the method's class and parses the text only for the class of
// other methods, to look the name up in a short list. settings_mask_secrets parses an answer, lets
// mask_walk overwrite strings in the tree and prints it again, with settings_member_is_secret
// judging member names on the way.
constexpr const char *kMask = "********";

// Reading methods that rpc_method_access_class counts among the others.
constexpr const char *kOtherReadMethods[] = {
    "_CE.rpc_api.value_flags_get",
    "_CE.rpc_api.enum_table_get",
};

bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

bool ends_with(const std::string &text, const char *tail) {
  const size_t n = strlen(tail);
  // The size test comes first because size() - n would wrap for a text shorter than the tail.
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Masks the strings below value: all of them under a secret member (a list
// of keys is as secret as one key), else those of secret members.
void mask_walk(json_t *value, bool secret) {
  if (json_is_object(value)) {
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
      // Secrecy passes down and is not cleared again, so an ordinary name inside a secret member
      // is masked too; numbers and booleans stay as they are.
      const bool member_secret = secret || settings_member_is_secret(key);
      if (member_secret && json_is_string(member))
        json_string_set(member, kMask);
      else
        mask_walk(member, member_secret);
    }
  } else if (json_is_array(value)) {
    size_t i;
    json_t *item;
    json_array_foreach(value, i, item) {
      if (secret && json_is_string(item))
        json_string_set(item, kMask);
      else
        mask_walk(item, secret);
    }
  }
}

}  // namespace

bool rpc_request_is_read_only(const char *request_text) {
  const u32 access_class = rpc_method_access_class(request_text);
  if (access_class == RPC_CLASS_VALUES_GET || access_class == RPC_CLASS_DEFAULT_GET) return true;
  if (access_class != RPC_CLASS_OTHER) return false;
  json_t *doc = request_text ? json_loads(request_text, JSON_DECODE_ANY, nullptr) : nullptr;
  // Jansson accepts null here, so unparsable text and a method that is not a string both end as a
  // null method. The pointer belongs to doc, hence the release only after the comparisons.
  const char *method = json_string_value(json_object_get(doc, "method"));
  bool read = false;
  for (const char *known : kOtherReadMethods)
    if (method && strcmp(method, known) == 0) read = true;
  json_decref(doc);
  return read;
}

bool settings_member_is_secret(const char *name) {
  if (!name) return false;
  // For "a.B_Key" the part tested is "b_key".
  const char *last = strrchr(name, '.');
  std::string member = last ? last + 1 : name;
  for (char &c : member) c = static_cast<char>(CharToLower(c));
  return contains(member, "password") || contains(member, "passwd") ||
         contains(member, "secret") || member == "key" || ends_with(member, "_key") ||
         ends_with(member, "privatekey") || ends_with(member, "certificate") ||
         ends_with(member, "certificates");
}

char *settings_mask_secrets(const char *answer) {
  json_t *doc = answer ? json_loads(answer, JSON_DECODE_ANY, nullptr) : nullptr;
  if (!doc) return nullptr;
  mask_walk(doc, false);
  // JSON_ENCODE_ANY matches JSON_DECODE_ANY above, so a bare string or number at the top can be
  // printed again.
  char *masked = json_dumps(doc, JSON_COMPACT | JSON_ENCODE_ANY);
  json_decref(doc);
  return masked;
}
