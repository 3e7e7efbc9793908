// Processor and memory facts from the /proc text files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/proc_utils.h"
#include "platform/str.h"
#include "platform/sysinfo.h"

namespace {

using file_ptr = std::unique_ptr<FILE, int (*)(FILE *)>;

file_ptr open_text(const char *path) { return file_ptr(fopen(path, "re"), fclose); }

}  // namespace

// When the key or the colon is missing, out keeps its old content, so a caller can try several
// keys on every line and collect what matches. Only the start of the line is compared with the
// key.
void proc_field_value(const char *line, const char *key, char *out, size_t size) {
  const size_t key_len = strlen(key);
  if (strncmp(line, key, key_len) != 0) return;
  const char *colon = strchr(line + key_len, ':');
  if (!colon) return;
  const char *value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  StrCopy(out, size, value);
  const size_t len = strlen(out);
  if (len && out[len - 1] == '\n') out[len - 1] = '\0';
}

// A file that cannot be opened gives an empty list, not null.
struct_list *cpu_list_read(const char *path) {
  struct_list *list = ListNew("cpu", free);
  if (!list) exit_out_of_memory();
  file_ptr f = open_text(path);
  if (!f) return list;
  char line[256], model[64] = "", mhz[16] = "", core[16] = "";
  while (fgets(line, sizeof line, f.get())) {
    // An empty line closes a processor's block; until then the fields are gathered over many
    // lines.
    if (strcmp(line, "\n") != 0) {
      proc_field_value(line, "model name", model, sizeof model);
      proc_field_value(line, "cpu MHz", mhz, sizeof mhz);
      proc_field_value(line, "core id", core, sizeof core);
      continue;
    }
    // Blocks with core ids 0, 1, 2 and 3 yield one entry, from the first. A block without a core
    // id counts too.
    if ((!core[0] || core[0] == '0') && model[0] && mhz[0]) {
      // Cuts the fraction: "2400.000" becomes "2400".
      if (char *dot = strchr(mhz, '.')) *dot = '\0';
      char *entry;
      format_new_string_or_exit(&entry, "%s (%s MHz)", model, mhz);
      if (ListTryInsertAfter(list, nullptr, entry) != 0) exit_out_of_memory();
    }
    // Without this reset, a field absent from the next block would be filled from this one.
    model[0] = mhz[0] = core[0] = '\0';
  }
  return list;
}

struct_list *cpu_list_get() { return cpu_list_read("/proc/cpuinfo"); }

char *mem_total_read(const char *path) {
  file_ptr f = open_text(path);
  if (!f) return nullptr;
  char line[256];
  while (fgets(line, sizeof line, f.get())) {
    char value[64] = "";
    proc_field_value(line, "MemTotal", value, sizeof value);
    if (!value[0]) continue;
    char *text;
    // strtoul stops at the unit: "16384000 kB" gives 16384000 / 1024 = 16000 MB.
    format_new_string_or_exit(&text, "%u MB",
                              static_cast<unsigned>(strtoul(value, nullptr, 10) / 1024));
    return text;
  }
  return nullptr;
}

char *mem_total_text() { return mem_total_read("/proc/meminfo"); }
