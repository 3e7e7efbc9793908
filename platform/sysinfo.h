// Read-only facts about the running system: kernel version, uname fields,
// processors and memory; and the management client's status hook.
#pragma once

#include <cstddef>

#include "platform/list.h"
#include "platform/types.h"

// The running kernel's major, minor and patch numbers (patch 0 when the
// release has two numbers) and, when release is given, its release text.
// A failing uname or fewer than two numbers abort. Always 1.
int os_get_kernel_version(u32 version[3], char *release, size_t size);
// 1 when the running kernel is not newer than version ("3", "3.9" or
// "3.9.1"), comparing only as many numbers as version gives; an unreadable
// version aborts.
int os_kernel_not_newer_than(const char *version);

// New strings, freed by the caller.
char *os_bitness_text();  // "64-bit" or "32-bit" by the machine name
char *os_uname_sysname();
char *os_uname_release();
char *os_uname_version();

// When line starts with key: the text after the next ':' with leading blanks
// and one trailing newline removed, copied into out (bounded). Otherwise out
// is unchanged.
void proc_field_value(const char *line, const char *key, char *out, size_t size);
// List "cpu" of "<model> (<MHz> MHz)" texts, one per physical core 0 of
// /proc/cpuinfo; empty when the file cannot be read.
struct_list *cpu_list_get();
// The same from a file in /proc/cpuinfo's format.
struct_list *cpu_list_read(const char *path);
// "<n> MB" of /proc/meminfo's MemTotal, or NULL.
char *mem_total_text();
// The same from a file in /proc/meminfo's format.
char *mem_total_read(const char *path);

// Status hook of the management client; NULL when none is running.
extern int (*zorvs_zalcl_brume_get_status)(void *context);
// 1 when the hook is set and answers 0 or 2.
int brume_status_ready(void *context);
// Events 1 and 2 of the background settings worker need no action.
void brume_event_ignored_1();
void brume_event_ignored_2();
