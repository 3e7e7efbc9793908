// Finding the password line of a PAM service template.
#include "daemon/auth/pam_template.h"

#include <cstring>
#include <string>

#include "daemon/services/text_helpers.h"
#include "platform/buffer.h"
#include "platform/proc_utils.h"

namespace {

// b may be none.
bool is_one_of(const buffer *field, const char *a, const char *b) {
  if (BufferIsEmpty(field)) return false;
  const std::string text(BufferData(field), BufferLength(field));
  return text == a || (b && text == b);
}

}  // namespace

bool pam_template_qualifies(const char *text, size_t len) {
  // The copy ends at the first NUL and adds a terminator, so the line pointers below always point
  // into terminated text.
  const std::string copy(text, strnlen(text, len));
  buffer *fields[3] = {BufferNew(64), BufferNew(64), BufferNew(64)};
  for (buffer *field : fields)
    if (!field) exit_out_of_memory();
  bool found = false;
  size_t at = 0;
  while (!found && at < copy.size()) {
    const size_t lf = copy.find('\n', at);
    // A last line without LF sets next to the end of the text, which ends the loop after that
    // line.
    const size_t next = lf == std::string::npos ? copy.size() : lf + 1;
    // The buffers are reused, so fields left from an earlier line must not count for this one.
    for (buffer *field : fields) BufferClear(field);
    const char *line = copy.c_str() + at;
    // A CR as the last byte is no problem, since line[1] is then the terminator.
    if (*line != '\n' && !(line[0] == '\r' && line[1] == '\n') &&
        scan_line_pattern(line, "# #s # #s # #s ", fields[0], fields[1], fields[2]) == 0)
      found = is_one_of(fields[0], "auth", nullptr) &&
              is_one_of(fields[1], "required", "sufficient") &&
              is_one_of(fields[2], "pam_unix.so", "pam_opendirectory.so");
    at = next;
  }
  for (buffer *field : fields) BufferFree(field);
  return found;
}
