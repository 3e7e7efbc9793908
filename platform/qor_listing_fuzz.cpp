// Named-stream list values of any length and content: every name comes back
// terminated, behind the path and its colon, and the walk ends.
#include <cstdlib>
#include <cstring>

#include "platform/qor_file_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > 65536) return 0;
  char *value = static_cast<char *>(malloc(size ? size : 1));
  if (!value) return 0;
  if (size) memcpy(value, data, size);
  qor_stream_list *list = qor_stream_list_from_value("/f", value, size);
  if (!list) return 0;
  char *full, *stream;
  size_t names = 0;
  while (qor_stream_list_next(list, &full, &stream) == 0) {
    if (strncmp(full, "/f:", 3) != 0 || stream != full + 3) __builtin_trap();
    if (strlen(stream) > size || ++names > size + 1) __builtin_trap();
  }
  qor_stream_list_close(list);
  return 0;
}
