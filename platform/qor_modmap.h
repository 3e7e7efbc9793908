// Memory for engine module images: one mapping holding code, read-only data
// and writable data, filled while writable and then sealed, with the code
// made executable through a temporary file in a directory that allows
// executable mappings; when no such directory has room for the file, the
// pages are sealed in memory instead (event 0x1510005E once per full
// directory). Also plain executable allocations. Failures return none or
// -1 and set the per-thread last error.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/types.h"

struct qor_modmap {
  u64 code_size;
  u64 rodata_size;
  u64 total_size;  // code + rodata + data
  void *base;      // code first, then read-only data, then data
  // A filled mapping keeps its module-mapping file, so that the region can
  // be filled again in place; -1 otherwise. Owner and forks tell whether a
  // child process may still hold a copy of the mapping.
  int file;
  pid_t owner;
  u64 forks;
};

// Trace hook: while set, module mappings are reported through it.
extern void (*qor_log)(int level, const char *format, ...);

// Each size must be a multiple of the page size (else errno-kind EINVAL).
qor_modmap *qor_modmap_create(size_t code, size_t rodata, size_t data);
void *qor_modmap_base(qor_modmap *map);
// Code becomes read+execute, read-only data read-only; data stays writable.
int qor_modmap_protect(qor_modmap *map);
// A mapping for qor_modmap_fill, nothing to be written through its base
// before: the region of the last filled mapping destroyed with the same
// sizes when it can be filled again in place, else a new one.
qor_modmap *qor_modmap_reserve(size_t code, size_t rodata, size_t data);
// Fills a mapping that nothing was written into from image (len bytes, at
// most total_size; the rest reads as zeros) and seals it as
// qor_modmap_protect does. Code and read-only data are written to the
// module-mapping file and mapped from it over pages never touched, so they
// are neither faulted in, nor replaced, nor made read-only afterwards; a
// reused region is rewritten through its file. Page-table work dominates a
// small module's load, on virtual machines above all. Errors as
// qor_modmap_protect's.
int qor_modmap_fill(qor_modmap *map, const void *image, size_t len);
// None is ignored; a failing unmap aborts. The region of a filled mapping
// that no child process shares may be kept, unchanged and unused, for the
// next qor_modmap_reserve (one region per process).
void qor_modmap_destroy(qor_modmap *map);
// The first usable of $MODMAPDIR, preferred, "/tmp" and $HOME, decided once
// per process: a directory of root or of the process's own user where a
// file can be mapped executable (the others usable stand behind it for
// when it is full). None with own error 18 when there is none.
const char *qor_modmap_dir(const char *preferred);

// Page-rounded private memory, executable when flags bit 0 is set.
void *qor_exec_alloc(size_t size, u32 flags);
void qor_exec_free(void *address);

// len, or the failing write's result (0 or -1); interrupted writes go on.
ssize_t qor_write_all(int fd, const void *data, size_t len);
