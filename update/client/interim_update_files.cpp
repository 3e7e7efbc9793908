// Interim update files: nothing is decoded or created.
#include "update/client/update_files.h"

int ini_data_section_to_file(const char *, const char *, const char *) { return 4118; }

bool CreateUniqueFileFromPattern(const char *, char *out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  return false;
}
