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

// What the image tells of itself through the table: its packed build and
// version text (at most 31 characters).
struct PinnedImage {
  u32 build = 1;
  std::string version_text;
};

// The table bytes -> true, or false with the reason in error (unreadable
// file, a name the loader would refuse, a kind pinned twice, a version text
// too long).
bool build_pin_table(const std::vector<Pin> &pins, std::vector<u8> *table, std::string *error,
                     const PinnedImage &image = {});

// The image's build and version text, then one row per line: kind, name and
// digest in hexadecimal; "" for a malformed table.
std::string describe_pin_table(const std::vector<u8> &table);

}  // namespace modpack
