// Application information for scanner-engine modules, the module callback
// slots that start-up fills with it, and the display names of module kinds.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Result of the callbacks when the installation's record is missing.
enum : u32 { EAPI_E_UNAVAILABLE = 7000 };

// 0 with "<cache dir>/data/" in buf; 7000 without an install-type record or
// install directories.
u32 eapi_get_appdata_dir(char *buf, size_t size);
// 0 with the record's product name (product_info) in buf; 7000 without one.
u32 eapi_get_app_name(char *buf, size_t size);
// 0 with the record's product type name (product_name) in buf; 7000 without.
u32 eapi_get_product_type(char *buf, size_t size);
// The running kernel's version, read once; the release text is copied into
// text when given, and text returned.
const char *eapi_get_os_version(u32 *major, u32 *minor, u32 *patch, char *text, size_t size);
// The record's veltra_app_type; 4 without a record.
u32 eapi_get_veltra_app_type();

// The module callback slots that engine modules reach the program through;
// empty until app_startup fills them.
extern u32 (*zorvs_get_appdata_dir)(char *buf, size_t size);
extern u32 (*zorvs_get_app_name)(char *buf, size_t size);
extern u32 (*zorvs_get_upd_groups_to_initialize)(void *scanner);
extern u32 (*zorvs_get_product_type)(char *buf, size_t size);
extern const char *(*zorvs_get_os_version)(u32 *major, u32 *minor, u32 *patch, char *text,
                                           size_t size);
extern u32 (*zorvs_get_veltra_app_type)();
extern u32 (*zorvs_app_pelar_update_module_list)(void *list);
// Fills the seven slots with this program's functions.
void eapi_install_callbacks();

// The localised display name of a module kind; "module <kind - 1>" for
// kinds without one, in a buffer of the calling thread that the next such
// call overwrites.
const char *module_display_name(u32 kind);
