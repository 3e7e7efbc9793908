// Writes the install paths the configuration engine needs, taken from the
// platform's table, as a header for the companion (which links no platform
// code): the two module directories and the configuration directory.
#include <cstdio>

#include "platform/install_paths.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *out = fopen(argv[1], "w");
  if (!out) return 1;
  const char *const *paths = install_paths_get();
  fprintf(out,
          "// Generated from the platform's install paths.\n#pragma once\n"
          "constexpr const char *kInstallModuleDirs[] = {\"%s\", \"%s\"};\n"
          "constexpr const char *kInstallConfigDir = \"%s\";\n",
          paths[INSTALL_DIR_EBASE], paths[INSTALL_DIR_ELIB], paths[INSTALL_DIR_EETC]);
  return fclose(out) == 0 ? 0 : 1;
}
