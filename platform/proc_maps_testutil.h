// Test helper: what /proc/self/maps says about a mapping.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace maps_test {

// Permission text ("r-xp") of the mapping that starts at address; empty
// when no mapping starts there.
inline std::string perms_at(const void *address) {
  std::ifstream maps("/proc/self/maps");
  char start[32];
  snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  std::string line;
  while (std::getline(maps, line))
    if (line.compare(0, strlen(start), start) == 0) return line.substr(line.find(' ') + 1, 4);
  return "";
}

}  // namespace maps_test
