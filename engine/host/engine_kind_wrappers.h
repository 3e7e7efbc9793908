// Instance wrappers of single operations that do more than send them: the
// translator's language and text calls, the scanner's state hand-over and
// the disk-log record services.
// Every other operation goes through engine_kind_call or
// engine_scanner_call (engine_instance.h) unchanged.
#pragma once

#include "engine/host/engine_instance.h"

// Host-callback slot that receives the text the translator expanded
// (operation 18002): (first argument, the output pointer, its previous
// value) -> what the wrapper answers. Empty: the module's result stands.
extern int (*zorvs_expand_macro)(u32 a, void **text, void *previous);

// Operation 18000 on the instance's translator: 8000 without an instance,
// 7015 when the translator is not loaded, else the module's result.
u32 module_set_language(_t_zorvs_scanner_ *instance, u16 language);
// Operation 18007: converts a binary disk-log record into rows of column
// texts in area; 18002 when area is too small.
u32 module_disklog_alloc(_t_zorvs_scanner_ *instance, u32 log_type, const void *record,
                         u64 record_length, u32 mode, void *area, u64 area_size,
                         const void *params);
// Operation 18002: on success the expanded text goes to zorvs_expand_macro
// when the slot is set, and its answer is returned; on failure *text is
// put back as it was.
int module_expand_text(_t_zorvs_scanner_ *instance, u32 a, void *b, void **text);
// Operation 4057 with the old scanner handle: 0 when the instance or its
// scanner context is missing, else 0, or -1 with the module's result as the
// last error.
int engine_scanner_take_over(_t_zorvs_scanner_ *instance, void *old_handle);

// Operation 4043, the scanner's start of scanning: 0 when there is no
// instance or no loaded scanner, or the module answers 0; -1 with the
// module's result as the last error when it refuses.
int engine_scanning_start(_t_zorvs_scanner_ *instance);

// Operation 4031, the scanner's on-demand scan control, with the thread's
// instance set: operation 0 opens a scan session with the tagged parameter
// record data (its handle comes back through *session), 1 tells it a scan
// log is attached, 2 finishes, 3 stops the running scan, 4 closes and 5
// pauses the session of *session. 0, else the module's result (5000 when
// the scanner cannot be taken), also kept as the thread's last error.
u32 engine_scan_control(_t_zorvs_scanner_ *instance, u32 operation, void **session,
                        const void *data, u32 length, u32 extra);

// Operation 4035: true when the scanner answers 0 and sets its output word
// to 1.
bool engine_scanner_query_flag(_t_zorvs_scanner_ *instance);
// Operation 4036 (record, value, output): 0, or -1 with own last error 1.
int engine_scanner_status(_t_zorvs_scanner_ *instance, void *record, u32 value, void *out);
// Operation 4050 with path in UTF-16 and flag: the module's result, or -1
// for a null or empty path, a null flag, or a path longer than 1023 UTF-16
// units (refused, not cut: a cut path names another file).
int scanner_is_path_excluded(_t_zorvs_scanner_ *instance, const char *path, u32 *flag);

// Operation 4034 with a record of a 20-byte header, text (UTF-16) and data:
// 0 with *out telling whether the engine's answer is set, -1 on failure.
int engine_object_query(_t_zorvs_scanner_ *instance, const char *text, const void *data,
                        u32 data_length, u8 *out);
// The same with only a data record of up to 16 bytes.
int engine_object_query_data(_t_zorvs_scanner_ *instance, const void *data, u32 data_length,
                             u8 *out);
// The same with only the part of a URL from its "://" on (the whole text
// when it has none).
int engine_object_query_url(_t_zorvs_scanner_ *instance, const char *url, u8 *out);

// The disk-log record services (each with the thread's instance set and a
// non-zero result kept as the thread's last error):
// Operation 4033 with a record body: decodes it into a value table in out;
// 7009 with the size needed in out's first word.
u32 engine_log_decode_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 kind, u32 variant,
                           const void *body, u32 length, void *out, u32 capacity);
// Operation 4093: encodes a record body for readers outside the daemon;
// 7009 with the size needed in *capacity, 3104 when the body stays as it is.
u32 engine_log_encode_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 kind, const void *body,
                           u32 length, void *out, u32 *capacity);
// Operation 4032 on the scanner: text number of log ids 1 and 3 (UTF-16,
// capacity in units).
u32 engine_log_text_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 number, u16 *out,
                         u32 capacity);
// Operation 18006 on the translator: text number of the other logs; 7015
// without a translator.
u32 engine_module_log_text_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 number, u16 *out,
                                u32 *capacity);

// Operation 4034 on the scanner with the instance set for the call:
// (selector, input, its size, output, its size, extra). 0, else the
// module's result (8000 no instance, 3101 closing, 7015 no entry), also
// kept as the thread's last error.
u32 scanner_engine_op_4034(_t_zorvs_scanner_ *instance, u32 selector, const void *in, u32 in_size,
                           void *out, u32 out_size, void *extra);

// Operation 4071, cloud information on a UTF-16 text list of length bytes:
// without an answer buffer (or a too small one, 7009) *size becomes the
// size of the engine's answer; with one the answer is written there. 0 or
// the engine's result (8000 no instance, 3101 context closing, 7015 no
// module entry).
u32 scanner_cloud_info(_t_zorvs_scanner_ *instance, const u16 *list, u32 length, void *answer,
                       u32 answer_size, u32 *size);
// Operation 4077: the engine's use of the cloud's reputation data on or
// off; 0 or the engine's result, a non-zero one also the thread's last
// error.
u32 scanner_set_cloud_enabled(_t_zorvs_scanner_ *instance, u32 flag);

// Operation 4065, an information request of length bytes: the engine's
// answer into answer (size bytes). 0 or the engine's result (7015 when it
// has no such request), a non-zero one also the thread's last error.
u32 engine_info_request(_t_zorvs_scanner_ *instance, const char *request, u64 length, void *answer,
                        u64 size);
