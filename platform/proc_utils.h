// Small process utilities shared by every program: allocation that ends the
// process instead of failing, bounded formatting at a cursor, the product
// version, the program-components file and the temporary-directory check.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <ctime>

#include "platform/types.h"

// Out of memory in these aborts after event 0x14100002; NULL in gives NULL.
char *strdup_or_abort(const char *s);
void *memdup_or_abort(const void *src, size_t n);
// The bytes of buf up to its first NUL within len, as a new string.
char *strndup_or_abort(const void *buf, size_t len);
char *strconcat_or_abort(const char *a, const char *b);

// Writes event 0x14100002 and ends the process with status 71.
[[noreturn]] void exit_out_of_memory();

// Appends copies of name and then value to a list of strings; out of memory
// ends the process like exit_out_of_memory.
struct struct_list;
void string_list_add_pair(struct_list *list, const char *name, const char *value);

// Formats into a new text in *out (freed by the caller) and returns its
// length; failure ends the process like exit_out_of_memory.
int format_new_string_or_exit(char **out, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int vformat_new_string_or_exit(char **out, const char *fmt, va_list ap);

// Bounded formatting at a cursor: *room counts the bytes left at *pos,
// terminator included. A text that fits advances the cursor and returns its
// length; one that does not is cut, leaves the cursor on the terminator with
// room 1 and returns the old room - 1. Room 0 does nothing; room 1 or a
// formatter error writes only a terminator; both return 0.
int cursor_vprintf(char **pos, size_t *room, const char *fmt, va_list ap);
int cursor_printf(char **pos, size_t *room, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The local time of t through strftime at the cursor; 0 and a terminator
// when it does not fit.
int cursor_strftime(char **pos, size_t *room, const char *fmt, time_t t);

// Length of the directory part of path including its last '/', and in *base
// (when given) the name after it; 0 and path itself without a '/'.
size_t path_split_basename(char *path, char **base);

// "1.2.5.<build>" of the current install-type record ("1.2.5.?" without
// one), fixed on the first call.
const char *product_version_get();

// Update-server types.
enum : int {
  UPDATE_SERVER_PRERELEASE = 0,
  UPDATE_SERVER_NORMAL = 1,
  UPDATE_SERVER_DELAYED = 2,
};
// NULL or "normal" 1, "prerelease"/"prereleased" 0, "delayed"/"delay" 2;
// anything else is reported (event 0x1510007F) and gives 1.
int update_server_type_from_name(const char *name);

// The eight disabled-component flags of the components file (NULL path: the
// default file under the fixed eetc path). Read zeroes flags first and gives
// 0, also after a short read, or -1 when the file cannot be opened or read.
// Write replaces the file whole (a new one gets mode 0644): 0 or -1.
int program_components_read(u8 flags[8], const char *path);
int program_components_write(const u8 flags[8], const char *path);

// Checks that a file can be made in $TMPDIR with this process's rights:
// sets ZORVS_TMPDIR to it when so, else reports it (event 0x15100073) and
// removes TMPDIR and ZORVS_TMPDIR, so that nothing started later gets it.
void tmpdir_check();

// Runs argv[0] (looked up in PATH) with argv, without a shell, standard
// input from /dev/null and, when quiet, standard error to /dev/null. Its
// exit status (0-255), or -1 when it could not be run or a signal ended it.
int command_status(const char *const argv[], bool quiet);

enum : int {
  OS_KIND_LINUX = 1,
  OS_ENGINE_PLATFORM = 4,
};
int os_get_kind();
// The platform code handed to the scanning engine.
int os_get_engine_platform();
