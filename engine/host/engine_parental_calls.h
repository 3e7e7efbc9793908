// The parental module's operations (module kind 21) as the daemon's web
// control calls them: its refresh, URL categories, global white list and
// block pages. Every call sets the calling thread's instance; 8000 without
// an instance, 7015 while the parental module is not loaded.
#pragma once

#include <cstddef>

#include "engine/host/engine_instance.h"
#include "platform/types.h"

// Operation 19409.
u32 engine_parental_refresh(_t_zorvs_scanner_ *instance);
// Operation 19410: the URL's categories into answer, a record of u32 words
// {20, n, 20, b, 20 + 2n} followed by room for n u16 ids and b blob bytes.
// 7009 when the answer needs more: n and b are then stored in its header.
u32 engine_parental_categories(_t_zorvs_scanner_ *instance, const char *url, void *answer);
// Operation 19411: *listed (0 beforehand) is set when the URL is on the
// global white list.
u32 engine_parental_white_listed(_t_zorvs_scanner_ *instance, const char *url, u8 *listed);
// Operation 19403: the page for an exchange record into work, whose size
// *size gives; 7009 when it needs more, with the size it needs in *size;
// else *size is the page's length.
u32 engine_parental_page_from_record(_t_zorvs_scanner_ *instance, const void *record,
                                     size_t record_length, char *work, u32 *size);
// Operation 19419 (style 2): the page for a template block into page, at
// most capacity bytes; *length gets the page's length.
u32 engine_parental_page_from_template(_t_zorvs_scanner_ *instance, const void *block,
                                       size_t block_length, char *page, size_t capacity,
                                       size_t *length);
