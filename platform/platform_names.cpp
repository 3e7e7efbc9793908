// Platform names of package platform codes.
#include <cstring>

#include "platform/install_type.h"

namespace {

struct platform_code {
  const char *code;
  const char *name;
};

// Several codes may share one name, as the "mac" rows do, so a name does not lead back to a single
// code.
const platform_code kPlatforms[] = {
    {"ZORVS_32_DEB", "linux32deb"},
    {"ZORVS_32_FBS5", "freebsd532"},
    {"ZORVS_64_FBS5", "freebsd564"},
    {"ZORVS_32_FBS6", "freebsd632"},
    {"ZORVS_64_FBS6", "freebsd664"},
    {"ZORVS_32_FBS7", "freebsd732"},
    {"ZORVS_64_FBS7", "freebsd764"},
    {"ZORVS_32_FBS8", "freebsd832"},
    {"ZORVS_64_FBS8", "freebsd864"},
    {"ZORVS_32_NBS4", "netbsd432"},
    {"ZORVS_64_NBS4", "netbsd464"},
    {"ZORVS_32_SOL10", "solaris1032"},
    {"ZORVS_64_SOL10", "solaris1064"},
    {"ZORVS_32_RPM", "linux32rpm"},
    {"ZORVS_32_TGZ", "linux32tgz"},
    {"ZORVS_64_DEB", "linux64deb"},
    {"ZORVS_64_RPM", "linux64rpm"},
    {"ZORVS_64_TGZ", "linux64tgz"},
    {"ZQNT_32_LNX", "linux32"},
    {"ZQNTWD_32_LNX", "linux32"},
    {"ZQNT_64_LNX", "linux64"},
    {"ZQNTWD_64_LNX", "linux64"},
    {"ZQNT_MAC", "mac"},
    {"ZQNTWD_MAC", "mac"},
    {"ZQRC_MAC", "mac"},
};

}  // namespace

// Matches the whole code, case included. The code must not be null, as strcmp reads it at once.
const char *platform_name_for_code(const char *code) {
  for (const platform_code &p : kPlatforms)
    if (strcmp(code, p.code) == 0) return p.name;
  return "unknown";
}

// Searches for substrings, so "ZQNT_64_LNX" and "linux64" both give "64bit". A text containing
// both numbers counts as 32-bit because that test comes first.
const char *platform_bitness_word(const char *text) {
  if (!text) return "unknown";
  if (strstr(text, "32")) return "32bit";
  if (strstr(text, "64")) return "64bit";
  // Upper case only: "ZQNT_MAC" gives "multi", while the platform name "mac" gives "unknown".
  if (strstr(text, "MAC")) return "multi";
  return "unknown";
}
