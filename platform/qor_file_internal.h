// What the open-file and path operations of the qor_ layer share inside the
// layer: the open-file record, descriptor names, the named-stream option and
// the named-stream primitives.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "platform/lasterr.h"
#include "platform/qor_path.h"
#include "platform/types.h"

constexpr u64 QOR_FILE_FLAG_UNBUFFERED = 0x1000000;

enum : int { QOR_LAST_OP_NONE = 0, QOR_LAST_OP_READ = 1, QOR_LAST_OP_WRITE = 2 };

// The stdio stream over the descriptor is made at the first transfer that
// wants buffering; until then large reads, seeks and information go to the
// descriptor itself, which saves a file that is only read in large blocks
// the stream's set-up, buffer and list lock.
struct _qor_file_t_ {
  int fd;             // owned here until stream is made, then by stream
  FILE *stream;       // none until needed
  const char *mode;   // stdio mode of the stream to make
  u64 flags;          // QOR_FILE_FLAG_UNBUFFERED
  int last_op;        // direction of the last transfer
  bool read_hit_end;  // the last read stopped at the end of the file
  char *stream_name;  // named stream, none for the file itself
  u64 stream_pos;
};

// The file's stdio stream, made now when it has none; none with the last
// error set when it cannot be made.
FILE *qor_file_buffered(_qor_file_t_ *file);
// The file's stdio stream if it has one yet.
inline FILE *qor_file_stream_now(const _qor_file_t_ *file) {
  return __atomic_load_n(&file->stream, __ATOMIC_ACQUIRE);
}

// Descriptor N of a "/dev/fd/N" name, or -1 for any other path.
int qor_devfd_number(const char *path);

// The named-stream name of options: 1 with a heap copy in *name (freed with
// free), 0 when the options name none, -1 with own error 2 when the copy
// cannot be made.
int qor_options_stream_name(const param_list *options, char **name);
bool qor_options_have_stream(const param_list *options);

// qor_stat of path for a listing entry: a failure leaves all-ones fields
// but not the last error.
void qor_stat_keep_error(const char *path, qor_file_info *out);

// Sets the errno-kind last error from errno; returns -1.
int qor_fail_errno();
int qor_fail_errno(int err);

// Fills the record from a status; flags without the link bit.
void qor_file_info_from_stat(const struct stat &st, qor_file_info *out);
void qor_unix_attrs_from_stat(const struct stat &st, qor_unix_attrs *out);
// *size is set to 40; false with own error 8 when it was smaller.
bool qor_unix_attrs_size_ok(size_t *size);
// false with own error 10 unless size is 40 and the magic matches.
bool qor_unix_attrs_valid(const qor_unix_attrs *attrs, size_t size);
// Mode, times and owner (ignoring owner failures) of path without following
// its final link, or of fd when path is none.
int qor_apply_unix_attrs(int fd, const char *path, const qor_unix_attrs *attrs);

// Named-stream primitives. This platform has no named streams: each fails
// with own error 1 and -1.
i64 qor_stream_read_at(int fd, const char *name, u64 pos, void *buf, size_t len);
i64 qor_stream_write_at(int fd, const char *name, u64 pos, const void *data, size_t len);
i64 qor_stream_fd_size(int fd, const char *name);
i64 qor_stream_path_size(const char *path, const char *name);
int qor_stream_fd_truncate(int fd, const char *name);
int qor_stream_path_remove(const char *path, const char *name);

// Enumerator over an attribute value already read (len bytes taken over,
// freed with the enumerator); exposed for the listing's own tests.
qor_stream_list *qor_stream_list_from_value(const char *path, char *value, size_t len);
