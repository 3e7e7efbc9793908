// Fuzzes the line-pattern matcher with lines from the input against the
// patterns the daemon uses; patterns are the program's own, lines are not.
#include <string>

#include "daemon/services/text_helpers.h"
#include "platform/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  const std::string line(reinterpret_cast<const char *>(data), size);
  buffer *text[3] = {BufferNew(0), BufferNew(0), BufferNew(0)};
  scan_line_pattern(line.c_str(), "# #s # #s # #s ", text[0], text[1], text[2]);
  int number = 0;
  i64 wide = 0, hex = 0;
  scan_line_pattern(line.c_str(), "#d:#l:#x#{auth#_#[opt#_#s;", &number, &wide, &hex, text[0]);
  for (buffer *b : text) BufferFree(b);
  return 0;
}
