// The console administrator's password as the appliance stores it: a
// salted SHA-512 crypt hash ("$6$"), never the text. A value set from
// outside that is not in crypt form is compared as text.
#pragma once

#include <cstddef>
#include <string>

// The longest password that can be hashed, in bytes of its text: libcrypt
// refuses longer passphrases.
constexpr size_t kPasswordMaxBytes = 511;

// Whether password is short enough to be hashed.
bool password_fits(const char *password);

// A new "$6$" hash of password with a fresh salt; empty when it cannot be
// made.
std::string admin_password_hash(const char *password);
// Whether typed is the password stored: by hash for a "$6$" value, else
// as text, in time that does not depend on where they differ.
bool admin_password_matches(const char *typed, const std::string &stored);
