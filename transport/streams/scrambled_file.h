// A file handle that stores its bytes scrambled (ScrambleBuffer) when its
// option list marks it so (tag 2, the list QOR_FILENAME_ATTR_ENCODED), and
// reads and writes plain bytes through it. Failures return -1 or none and
// leave the per-thread last error of the file layer set.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/param_list.h"
#include "platform/qor_file.h"
#include "platform/types.h"

struct scrambled_file {
  _qor_file_t_ *file;  // owned
  u32 scrambled;
};

// qor_file_open with the same arguments.
scrambled_file *scrambled_file_open(const char *name, const param_list *options, u32 access,
                                    u32 disposition);
// The same, also reporting in *scrambled (may be none) whether it is.
scrambled_file *scrambled_file_open_state(const char *name, const param_list *options, u32 access,
                                          u32 disposition, u8 *scrambled);
// The file's close result; the handle is freed. None gives 0.
int scrambled_file_close(scrambled_file *handle);

// Bytes read (plain), 0 at the end, -1 on error.
ssize_t scrambled_file_read(scrambled_file *handle, void *buf, size_t len);
// Scrambles buf in place for the write; keep 0 gives the caller its plain
// bytes back afterwards (also when the write fails), keep 1 leaves buf
// scrambled for scratch copies. len or -1.
ssize_t scrambled_file_write(scrambled_file *handle, void *buf, size_t len, int keep);
// Writes a scrambled scratch copy of data; size 0 gives 0.
ssize_t scrambled_file_write_copy(scrambled_file *handle, const void *data, size_t size);
// Formats into a 2048-byte buffer (longer text is cut) and writes it.
ssize_t scrambled_file_printf(scrambled_file *handle, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

i64 scrambled_file_seek(scrambled_file *handle, i64 offset, int whence);
// None gives -1.
int scrambled_file_flush(scrambled_file *handle);
int scrambled_file_truncate(scrambled_file *handle, u64 length);
i64 scrambled_file_size(scrambled_file *handle);
int scrambled_file_delete(const char *name);

// Removes the first n bytes, keeping the position at min(old, new size): 0,
// 1 for n = 0, -1 on failure or when n is not below the size; none gives 0.
int scrambled_file_cut_head(scrambled_file *handle, u64 n);
// Rewrites the whole file scrambled (or plain) and marks the handle so; a
// handle already in that state is left alone. The position is restored.
int scrambled_file_scramble_all(scrambled_file *handle);
int scrambled_file_unscramble_all(scrambled_file *handle);
// Copies src's content from its start to dst's position, plain on reading
// and scrambled on writing where each handle says so. 0 or -1.
int scrambled_file_copy(scrambled_file *src, scrambled_file *dst);
// Opens src (read, open existing) and dst (write, create always), copies and
// closes both.
int scrambled_file_copy_by_name(const char *src_name, const param_list *src_options,
                                const char *dst_name, const param_list *dst_options);
