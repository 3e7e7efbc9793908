// Prints the access token for each "KEYHEX SERIAL" line of standard input,
// for the cross-check against an independent computation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "daemon/cloud/urlcat/dia.h"

int main() {
  std::string hex;
  unsigned long serial;
  while (std::cin >> hex >> serial) {
    inline_buffer key;
    if (!key.resize(static_cast<u32>(hex.size() / 2))) return 1;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      key.data[i / 2] = static_cast<u8>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    std::string token;
    if (key.derive_token(static_cast<u32>(serial), token) < 0) return 1;
    printf("%s\n", token.c_str());
  }
  return 0;
}
