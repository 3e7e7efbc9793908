// The engine's URL services as the daemon calls them: URL evaluation and
// reports and the phishing switch on the scanning module, and URL lists on
// the web-content module (kind 20). Every call sets the calling thread's
// instance and keeps a non-zero result as the thread's last error; without
// an instance it answers 8000, and the list calls answer 7015 while the
// web-content module is not loaded.
#pragma once

#include "engine/host/engine_instance.h"
#include "platform/types.h"

// Module-flag word of the instance (its loaded kinds) AND mask; 0x100: the
// web-content modules are loaded.
u32 engine_has_module_flag(const _t_zorvs_scanner_ *instance, u32 mask);

// Operation 4083: (13, 0, address record, URL, request data or none, flags
// (1 potentially unwanted, 2 phishing), 12, verdict out, secondary out).
u32 engine_url_evaluate(_t_zorvs_scanner_ *instance, u32 request, u32 reserved,
                        const void *address, const char *url, const void *data, u32 flags,
                        u32 request_tail, u32 *verdict, u32 *secondary);
// Operation 4082.
u32 engine_url_report(_t_zorvs_scanner_ *instance, const char *text, u32 value);
// Operation 4084.
u32 engine_phishing_switch(_t_zorvs_scanner_ *instance, bool enabled);

// The options of a URL list's creation: whether its entries allow or block
// the sites they name. A list that allows matches no URL whose host a
// browser refuses once decoded (an escaped delimiter, a space, a control
// character); one that blocks still reads the host a lenient peer reaches.
struct engine_url_list_options {
  u32 size;  // sizeof(engine_url_list_options)
  u32 kind;
};
enum : u32 {
  ENGINE_URL_LIST_BLOCKS = 0,
  ENGINE_URL_LIST_ALLOWS = 1,
};

// Operations 19200 (create: options or none, which blocks), 19201 (add),
// 19203 (finish), 19202 (match: *index preset to -1, 0 or more for the
// matching entry) and 19210 (free).
u32 engine_url_list_create(_t_zorvs_scanner_ *instance, const engine_url_list_options *options,
                           void **handle);
u32 engine_url_list_add(_t_zorvs_scanner_ *instance, void *handle, const char *url,
                        const void *options);
u32 engine_url_list_finish(_t_zorvs_scanner_ *instance, void *handle);
u32 engine_url_list_match(_t_zorvs_scanner_ *instance, void *handle, const char *url, i32 *index);
u32 engine_url_list_free(_t_zorvs_scanner_ *instance, void *handle);
