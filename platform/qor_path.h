// Path-level file operations of the qor_ layer: status and attributes of a
// path, file times, rename and delete, canonical names, free space,
// separators, directories, pattern listings and the listing of a file's
// named streams. Also the records the open-file operations share with them.
// A path "/dev/fd/N" names the already open descriptor N where stated.
// Failures return -1 or none and set the per-thread last error.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct param_list;

struct qor_osdata_t {
  const char *os_name;
  char path_separator;
};
extern const qor_osdata_t qor_osdata;

// Type bits of qor_file_info::flags.
enum : u32 {
  QOR_FILE_DIRECTORY = 0x08,
  QOR_FILE_SYMLINK = 0x10,  // the path itself was a symbolic link
  QOR_FILE_REGULAR = 0x40,
};

// Status of a file; every field is all ones when it could not be read.
struct qor_file_info {
  u64 mtime;  // whole seconds, as FILETIME ticks
  i64 size;
  u32 flags;
};

constexpr u32 QOR_UNIX_ATTRS_MAGIC = 0x58494E55;  // "UNIX"

// Portable unix attributes: exactly 40 bytes, host byte order.
struct __attribute__((packed)) qor_unix_attrs {
  u32 magic;
  u32 mode;
  u32 uid;
  u32 gid;
  i64 atime_sec;
  u32 atime_nsec;
  i64 mtime_sec;
  u32 mtime_nsec;
};
static_assert(sizeof(qor_unix_attrs) == 40, "qor_unix_attrs is a 40-byte record");

// Access and modification times: the last 24 bytes of qor_unix_attrs.
struct __attribute__((packed)) qor_times {
  i64 atime_sec;
  u32 atime_nsec;
  i64 mtime_sec;
  u32 mtime_nsec;
};
static_assert(sizeof(qor_times) == 24, "qor_times is a 24-byte record");

// --- status and attributes (qor_attr.cpp) ---

// Status of path (trailing separators ignored; a final symbolic link is
// followed and reported with QOR_FILE_SYMLINK), or of fd when path is none.
// A none out gives 0 at once.
int qor_stat(const char *path, int fd, qor_file_info *out);
// qor_stat of path or of a /dev/fd/N descriptor. Outputs may be none.
int qor_path_get_info(const char *path, const param_list *options, u64 *mtime, i64 *size,
                      u32 *flags);
int qor_path_get_type(const char *path, const param_list *options, u32 *flags);
int qor_path_get_mtime(const char *path, const param_list *options, u64 *mtime);
// *size is set to 40; a smaller *size fails with own error 8. Links are
// followed.
int qor_path_get_unix_attrs(const char *path, const param_list *options, qor_unix_attrs *out,
                            size_t *size);
// Applies mode, times and owner (an owner failure is ignored); -1 when the
// mode or the times failed. A final symbolic link is not followed: on a link
// the mode cannot be set and the call fails. To act on a link's target, pass
// its canonical name (qor_realpath) or an open descriptor's /dev/fd/N.
int qor_path_set_unix_attrs(const char *path, const param_list *options,
                            const qor_unix_attrs *attrs, size_t size);
// 0, or 1 with the errno-kind last error.
int qor_fd_get_times(int fd, qor_times *out);
// Sets both times with nanosecond precision on path (its final symbolic
// link itself, not the target) or, when path is none, on fd. 0 or 1.
int qor_set_times(int fd, const char *path, const qor_times *times);
// Accepted and ignored on this platform: 0.
int qor_path_set_attributes(const char *path, const param_list *options, u32 attributes);
// Bytes available to unprivileged users on path's file system.
i64 qor_fs_available(const char *path);

// --- names (qor_path.cpp, qor_path_ops.cpp) ---

// Flag of qor_file_rename: replace an existing target.
constexpr u32 QOR_RENAME_REPLACE = 1;
int qor_file_rename(const char *from, const param_list *options, const char *to,
                    const param_list *to_options, u32 flags);
// Removes the file. A plain file's data is released after a successful
// unlink even where it stays open elsewhere (when no other name links it);
// a /dev/fd/N name truncates that descriptor to 0.
int qor_file_delete(const char *path, const param_list *options);
// Canonical absolute name, cut to fit dst.
int qor_realpath(const char *path, const param_list *options, char *dst, size_t size);
// The name fd's file has now: what qor_realpath of "/dev/fd/N" gives, in one
// readlink and one lstat instead of a walk over the link chain. A file
// without a name (deleted, a pipe, a socket) fails with ENOENT, as there.
int qor_fd_realpath(int fd, char *dst, size_t size);
// Copies path into dst, cut to size - 1 characters: the length, or -1 for
// size 0.
int qor_path_copy(const char *path, const param_list *options, char *dst, size_t size);
// Appends the separator when path is not empty, does not end in one and it
// fits with its terminator. Sizes count characters.
void qor_path_add_separator(char *path, size_t size);
void qor_path_add_separator_u16(u16 *path, size_t size);
void qor_path_add_separator_u32(u32 *path, size_t size);
// The text behind the last '/', or path itself.
char *qor_path_basename(char *path);

// --- directories (qor_dir.cpp) ---

struct qor_dir;
// Creates the directory and any missing parents; an existing entry of that
// name counts as success.
int qor_dir_create(char *path);
int qor_dir_remove(const char *path);
qor_dir *qor_dir_open(const char *path);
// Next entry other than "." and ".."; *name stays valid until the next read.
// info (may be none) holds the entry's qor_stat. -1 at the end (with the
// errno-kind last error of the current errno) or on error.
int qor_dir_read(qor_dir *dir, char **name, qor_file_info *info);
int qor_dir_close(qor_dir *dir);

// --- pattern listings and named-stream lists (qor_listing.cpp) ---

struct qor_glob;
// Matching paths in sorted order; a /dev/fd/N pattern yields that one name
// unexamined. None, without a last error, when nothing matches.
qor_glob *qor_glob_open(const char *pattern);
// -1 after the last entry; *name (may be none) is the entry's last component.
int qor_glob_read(qor_glob *listing, char **name, qor_file_info *info);
int qor_glob_close(qor_glob *listing);

struct qor_stream_list;
// None with own error 6 when the file has no named streams.
qor_stream_list *qor_stream_list_open(char *path, const param_list *options);
// full_name = path ":" stream; -1 with own error 6 after the last one.
int qor_stream_list_next(qor_stream_list *list, char **full_name, char **stream_name);
int qor_stream_list_close(qor_stream_list *list);
