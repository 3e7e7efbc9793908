// Hashing and checking the administrator password with libcrypt.
#include "syscon/admin_password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace {

// Creates and checks password hashes through libcrypt, with this prefix deciding the path: a
// stored value that begins with it is checked by hashing the typed text again, any other by
// comparing bytes.
constexpr char kSha512Prefix[] = "$6$";
static_assert(kPasswordMaxBytes == CRYPT_MAX_PASSPHRASE_SIZE - 1, "the longest passphrase hashed");

// Collects differences without leaving the loop early. Unequal lengths count as a difference from
// the start, so "plai" fails against "plain" although four bytes agree.
bool same_bytes(const char *a, size_t a_length, const char *b, size_t b_length) {
  unsigned char difference = a_length == b_length ? 0 : 1;
  const size_t n = a_length < b_length ? a_length : b_length;
  for (size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

bool password_fits(const char *password) { return strlen(password) <= kPasswordMaxBytes; }

std::string admin_password_hash(const char *password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(kSha512Prefix, 0, nullptr, 0, setting, sizeof setting)) return "";
  auto data = std::make_unique<crypt_data>();
  const char *hash = crypt_r(password, setting, data.get());
  // A failed crypt_r may return a string starting with "*" instead of null; the prefix test
  // catches both. The copy is needed because hash points into data, wiped next.
  std::string result = hash && strncmp(hash, kSha512Prefix, 3) == 0 ? hash : "";
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

bool admin_password_matches(const char *typed, const std::string &stored) {
  if (stored.compare(0, 3, kSha512Prefix) != 0)
    return same_bytes(typed, strlen(typed), stored.data(), stored.size());
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, which supplies its salt.
  const char *hash = crypt_r(typed, stored.c_str(), data.get());
  const bool match = hash && hash[0] != '*' && same_bytes(hash, strlen(hash), stored.data(),
                                                          stored.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return match;
}
