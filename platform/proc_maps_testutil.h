// Test helper: what /proc/self/maps says about a mapping.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace maps_test {

// Permission text ("r-xp") of the mapping that holds address (neighbouring
// mappings with equal permissions may have merged with it); empty when
// nothing is mapped there.
inline std::string perms_at(const void *address) {
  unsigned long target = reinterpret_cast<unsigned long>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = "";
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && start <= target &&
        target < end)
      return perms;
  }
  return "";
}

}  // namespace maps_test
