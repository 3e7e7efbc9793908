// Helpers over the platform layer's open files: whole writes and single
// reads with reporting, copies and a search. The file's name is only used
// in event arguments; interrupted calls are repeated, never reported.
#pragma once

#include "platform/types.h"

struct _qor_file_t_;

// Bytes written; equals length on success. A failure is reported (event
// 0x1510005E) and the count so far returned.
unsigned stream_write_all(_qor_file_t_ *file, const char *name, const void *data,
                          unsigned length);
// One read of up to *length bytes: the count (also into *length), 0 at the
// end (*length unchanged), or -1 after event 0x1510005A.
int stream_read_some(_qor_file_t_ *file, const char *name, void *data, unsigned *length);
// Bytes copied from the source's position (at most limit; 0xFFFFFFFF: no
// limit), or -1.
int stream_copy(_qor_file_t_ *dst, const char *dst_name, _qor_file_t_ *src, const char *src_name,
                unsigned limit);
// The whole source replaces the destination's content; both end at their
// start. 0 or -1.
int file_copy_whole(_qor_file_t_ *dst, const char *dst_name, _qor_file_t_ *src,
                    const char *src_name);
// The file offset of the first occurrence of the pattern at or after the
// current position, or -1 (also for a pattern longer than the search
// window).
int stream_find(_qor_file_t_ *file, const char *name, const void *pattern,
                unsigned pattern_length);
