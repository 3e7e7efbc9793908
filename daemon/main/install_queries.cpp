// The install queries of the one-shot modes.
#include <cstdio>
#include <cstring>

#include "daemon/main/startup_steps.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/language_table.h"
#include "platform/proc_utils.h"

// An unset directory prints as an empty line, so position still identifies the slot; the skipped
// slot gets no line.
void print_install_dirs() {
  install_dirs *dirs = install_dirs_get(0, nullptr);
  for (int slot = 0; slot < INSTALL_DIR_SLOTS; ++slot) {
    if (slot == INSTALL_DIR_EDUMP) continue;
    printf("%s\n", dirs->slot[slot] ? dirs->slot[slot] : "");
  }
}

// The first match wins: text with both "32" and "64" gives "32bit".
const char *platform_word(const char *text) {
  if (!text) return "unknown";
  if (strstr(text, "32")) return "32bit";
  if (strstr(text, "64")) return "64bit";
  if (strstr(text, "MAC")) return "multi";
  return "unknown";
}

// Without an install type, the platform word is "unknown".
void print_management_version() {
  printf("LangID=%d\n", static_cast<int>(LangGetLcid(current_language_entry())));
  printf("ClientVer=%s\n", product_version_get());
  printf("PlatformVer=%s\n", platform_word(zorvs_itype ? zorvs_itype->product_code : nullptr));
}
