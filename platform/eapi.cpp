// What engine modules learn about the program, and the callback slots.
#include "platform/eapi.h"

#include <mutex>

#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/str.h"
#include "platform/strformat.h"
#include "platform/sysinfo.h"
#include "platform/translate.h"
#include "platform/update_groups.h"

// The slots start as null, so nothing may call through one before it has been filled.
u32 (*zorvs_get_appdata_dir)(char *, size_t) = nullptr;
u32 (*zorvs_get_app_name)(char *, size_t) = nullptr;
u32 (*zorvs_get_upd_groups_to_initialize)(void *) = nullptr;
u32 (*zorvs_get_product_type)(char *, size_t) = nullptr;
const char *(*zorvs_get_os_version)(u32 *, u32 *, u32 *, char *, size_t) = nullptr;
u32 (*zorvs_get_veltra_app_type)() = nullptr;
u32 (*zorvs_app_pelar_update_module_list)(void *) = nullptr;

namespace {

// Shared by the getters that copy one text of the record; the member pointer picks the field.
// Without a record buf is left as it was, and a text too long for buf is cut while the result is
// still 0.
u32 print_field(char *buf, size_t size, const char *install_type::*field) {
  if (!zorvs_itype) return EAPI_E_UNAVAILABLE;
  StrPrintf(buf, size, "%s", zorvs_itype->*field);
  return 0;
}

}  // namespace

u32 eapi_get_appdata_dir(char *buf, size_t size) {
  // Tested ahead of the static below, so a call made before the record is set does not trigger the
  // one-time fetch.
  if (!zorvs_itype) return EAPI_E_UNAVAILABLE;
  // Fetched once; a module's question must not end the program, so a
  // missing table is answered rather than fatal.
  static install_dirs *const dirs = install_dirs_get(1, nullptr);
  // A null result is kept by the static as well: once the fetch has failed, later calls get this
  // answer without trying again.
  if (!dirs) return EAPI_E_UNAVAILABLE;
  StrPrintf(buf, size, "%s/data/", dirs->slot[INSTALL_DIR_ECACHE]);
  return 0;
}

u32 eapi_get_app_name(char *buf, size_t size) {
  return print_field(buf, size, &install_type::product_info);
}

u32 eapi_get_product_type(char *buf, size_t size) {
  return print_field(buf, size, &install_type::product_name);
}

// The three number pointers are written unconditionally and must be valid; text may be null, and
// then null is returned.
const char *eapi_get_os_version(u32 *major, u32 *minor, u32 *patch, char *text, size_t size) {
  static u32 version[3];
  static char release[65];
  static std::once_flag once;
  // Threads that arrive during the first read wait here until it is finished, so the statics can
  // be read below without a lock.
  std::call_once(once, [] { os_get_kernel_version(version, release, sizeof release); });
  *major = version[0];
  *minor = version[1];
  *patch = version[2];
  if (text) StrCopy(text, size, release);
  return text;
}

u32 eapi_get_veltra_app_type() { return zorvs_itype ? zorvs_itype->veltra_app_type : 4; }

// Plain pointer stores without a lock, so this has to run before other threads read the slots.
void eapi_install_callbacks() {
  zorvs_get_appdata_dir = eapi_get_appdata_dir;
  zorvs_get_app_name = eapi_get_app_name;
  zorvs_get_upd_groups_to_initialize = eapi_get_upd_groups_to_initialize;
  zorvs_get_product_type = eapi_get_product_type;
  zorvs_get_os_version = eapi_get_os_version;
  zorvs_get_veltra_app_type = eapi_get_veltra_app_type;
}

// The number in the id cannot be computed from the kind: kinds 1 to 6 match it, 18 uses LVL17, 24
// uses LVL23 and 30 matches again. Each pair is therefore spelled out.
const char *module_display_name(u32 kind) {
  switch (kind) {
    case 1:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL1|Update module");
    case 2:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL2|Antivirus and antispyware scanner module");
    case 3:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL3|Virus signature database");
    case 4:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL4|Archive support module");
    case 5:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL5|Advanced heuristics module");
    case 6:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL6|Cleaner module");
    case 18:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL17|Translation support module");
    case 20:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL19|Internet protection module");
    case 21:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL20|Web content filter module");
    case 23:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL22|Database module");
    case 24:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL23|Rapid Response module");
    case 30:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL30_LINUX|Linux setting module");
    case 31:
    case 38:
      return translate_ids("IDUS_ABOUT_MODULES_NAME_LVL31|Configuration module");
    default: {
      // The returned pointer must outlive the call, which rules out an automatic array; one buffer
      // per thread keeps threads from overwriting each other's text.
      thread_local char fallback[64];
      // The subtraction is unsigned, so kind 0 wraps to 0xFFFFFFFF and the cast turns that into
      // -1, giving "module -1".
      StrPrintf(fallback, sizeof fallback, "module %i", static_cast<int>(kind - 1));
      return fallback;
    }
  }
}
