// Builds the pinned-companion table of the image's DATA chunk from companion
// files: each kind gets the file's plain name and its SHA-256.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace modpack {

struct Pin {
  u32 kind;
  std::string path;  // the companion as it lies in the module directory
};

// The table bytes -> true, or false with the reason in error (unreadable
// file, a name the loader would refuse, a kind pinned twice).
bool build_pin_table(const std::vector<Pin> &pins, std::vector<u8> *table, std::string *error);

// One row per line: kind, name and digest in hexadecimal; "" for a malformed table.
std::string describe_pin_table(const std::vector<u8> &table);

}  // namespace modpack
