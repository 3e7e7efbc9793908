// Open files of the qor_ layer: a buffered stream with Windows-like access
// and disposition codes, an optional whole-file lock taken with a bounded
// wait, byte-range locks, /dev/fd/N names, temporary and uniquely named
// files, a whole-file copy that carries the attributes along, and
// descriptor flags. Every descriptor created here is close-on-exec.
// Failures return -1 or none and set the per-thread last error.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/qor_path.h"
#include "platform/types.h"

struct _qor_file_t_;

// Access word: one value plus flags.
enum : u32 {
  QOR_ACCESS_READ = 1,       // 0 reads too
  QOR_ACCESS_WRITE = 2,
  QOR_ACCESS_READ_WRITE = 3,
  QOR_ACCESS_LOCK = 0x100,   // whole-file lock: shared to read, else exclusive
  QOR_ACCESS_UNBUFFERED = 0x1000000,  // needed by the byte-range locks
  QOR_ACCESS_NO_FOLLOW = 0x2000000,   // a symbolic link at the path is refused, not followed
};

// Dispositions. New files get mode 0600 before the umask.
enum : u32 {
  QOR_CREATE_NEW = 1,         // fails when the file exists
  QOR_CREATE_ALWAYS = 2,      // creates or truncates
  QOR_OPEN_EXISTING = 3,
  QOR_OPEN_ALWAYS = 4,        // creates when missing, never truncates
  QOR_TRUNCATE_EXISTING = 5,
};

// Byte-range lock types of qor_file_lock.
enum : int {
  QOR_LOCK_SHARED_TRY = 1,
  QOR_LOCK_SHARED_WAIT = 2,
  QOR_LOCK_EXCLUSIVE_TRY = 3,
  QOR_LOCK_EXCLUSIVE_WAIT = 4,
  QOR_LOCK_SHARED_TEST = 5,     // 0 when it could be placed, else EAGAIN
  QOR_LOCK_EXCLUSIVE_TEST = 6,
};

// Flags of qor_file_copy.
enum : u32 {
  QOR_COPY_REPLACE = 1,
  QOR_COPY_APPEND = 2,
};

// Path of the calling thread's most recent successful qor_file_open_wait,
// for diagnostics.
extern thread_local char last_filename[1024];

// --- opening and closing (qor_file_open.cpp) ---

// Invalid access values or dispositions abort. With QOR_ACCESS_LOCK a file
// locked by another holder is retried until wait_ms is used up (own error
// 15); wait_ms 0 or less does not wait. A /dev/fd/N path works on a
// duplicate of that descriptor and takes no lock.
_qor_file_t_ *qor_file_open_wait(const char *path, const param_list *options, u32 access,
                                 u32 disposition, int wait_ms);
_qor_file_t_ *qor_file_open(const char *path, const param_list *options, u32 access,
                            u32 disposition);
// Takes over fd (closed on failure) and marks it close-on-exec.
_qor_file_t_ *qor_file_fdopen(int fd, const char *mode);
// None gives 0.
int qor_file_close(_qor_file_t_ *file);

// --- transfers and information (qor_file_io.cpp) ---
// Transfers, flushes, truncations and seeks hold the stream's lock; a file
// opened only to read gets its stream at its first read smaller than 4 KiB,
// and reads larger than that before it go straight to the descriptor.

// Bytes read, 0 at the end, -1 on error. Each read asks the file again,
// so that a reader following a growing file sees what was appended.
ssize_t qor_file_read(_qor_file_t_ *file, void *buf, size_t len);
// Whether the last read stopped because the file ended, rather than
// because the buffer was full or an error cut it short: a reader that
// takes the file as it is need not ask again.
bool qor_file_read_hit_end(const _qor_file_t_ *file);
// len, or -1 (a short write is an error).
ssize_t qor_file_write(_qor_file_t_ *file, const void *data, size_t len);
// whence 0 start, 1 current, 2 end (others abort): the new position.
i64 qor_file_seek(_qor_file_t_ *file, i64 offset, int whence);
int qor_file_flush(_qor_file_t_ *file);
// Truncates or extends to length and positions there.
int qor_file_truncate(_qor_file_t_ *file, u64 length);
int qor_file_get_fd(_qor_file_t_ *file);
// Reads through the delimiter or to the end into *buf (grown with realloc;
// allocated when none): the bytes stored, NUL added.
ssize_t qor_file_getdelim(_qor_file_t_ *file, char **buf, size_t *size, int delimiter);
i64 qor_file_get_size(_qor_file_t_ *file);
int qor_file_get_info(_qor_file_t_ *file, u64 *mtime, i64 *size, u32 *flags);
int qor_file_get_mtime(_qor_file_t_ *file, u64 *mtime);
// *size is always set to 40; a smaller *size fails with own error 8.
int qor_file_get_unix_attrs(_qor_file_t_ *file, qor_unix_attrs *out, size_t *size);
// Applies mode, times and owner (owner failures ignored) to the open file.
int qor_file_set_unix_attrs(_qor_file_t_ *file, const qor_unix_attrs *attrs, size_t size);
bool qor_file_has_streams(_qor_file_t_ *file);

// --- byte-range locks (qor_file_lock.cpp): files opened unbuffered only ---

// POSIX record locks from the start of the file; length 0 reaches the end.
int qor_file_lock(_qor_file_t_ *file, int type, u64 offset, u64 length);
int qor_file_unlock(_qor_file_t_ *file, u64 offset, u64 length);

// --- temporary and unique files (qor_tempfile.cpp) ---

// $TMPDIR, else "/tmp": always 0.
int qor_get_tmpdir(char *dst, size_t size);
// The three create "<dir>/<name>.XXXXXX" with a unique suffix (dir none:
// the temporary directory), mode 0600 (0700 for the directory), and leave
// the path in path_out. qor_mkstemp_path returns the new file's
// descriptor (close-on-exec, read and write), or -1: the caller works on
// the file it made, never on what its name may lead to later.
_qor_file_t_ *qor_file_create_temp(const char *name, char *path_out, size_t size,
                                   const char *dir);
int qor_mkstemp_path(const char *name, char *path_out, size_t size, const char *dir);
char *qor_mkdtemp_path(const char *name, char *path_out, size_t size, const char *dir);
// Tries up to 32 names: pattern's directory (created when missing) or the
// temporary directory, then its file-name part used as a printf format with
// one unsigned value. 0 when try_fn accepted the name left in dst; else an
// empty dst and own error 20 (8 when dst is too small).
int qor_unique_name_try(const char *pattern, char *dst, size_t size,
                        int (*try_fn)(const char *path));
// qor_unique_name_try creating the file exclusively.
int qor_unique_file_create(const char *pattern, char *dst, size_t size);

// --- copying (qor_file_copy.cpp) ---

// Copies the contents and then the source's unix attributes onto the target
// that was opened. Without flags the target must not exist. The options are
// ignored.
int qor_file_copy(const char *from, const param_list *from_options, const char *to,
                  const param_list *to_options, u32 flags);

// --- descriptor flags (qor_fd.cpp) ---

// Status flags (old | set) & ~clear, written only when they change.
int qor_fd_set_flags(int fd, u32 set, u32 clear);
// Any failure aborts.
void qor_fd_set_cloexec(int fd);
// Best effort: stop access-time updates when the kernel knows O_NOATIME.
void qor_fd_set_noatime(int fd);
