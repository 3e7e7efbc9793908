// The system UUID that the firmware publishes in its SMBIOS tables: the
// 2.x entry point and structure table read from physical memory.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/types.h"

// Where physical memory is read from: "/dev/mem" in the product, a
// firmware image (file offset = physical address) in tests. One read of
// len bytes at addr: the count read, or -1.
struct smbios_source {
  ssize_t (*read)(void *context, u64 addr, void *buf, size_t len);
  void *context;  // the image path for smbios_image_read
};
ssize_t smbios_physical_read(void *unused, u64 addr, void *buf, size_t len);
ssize_t smbios_image_read(void *path, u64 addr, void *buf, size_t len);
extern const smbios_source smbios_physical_memory;

// A structure as the walk hands it out: its formatted area and string set,
// size bytes in all, inside the table.
using smbios_structure_fn = void (*)(const u8 *entry, const u8 *structure, size_t size,
                                     void *user);

// Calls fn for each structure in table order, never past the table's end:
// 0 when at least one structure was visited, -1 otherwise.
int smbios_for_each_structure(const smbios_source &source, smbios_structure_fn fn, void *user);

// major * 256 + minor of the entry point, with firmware fix-ups (2.31 and
// 2.33 are 2.3, 2.51 is 2.6).
u16 smbios_version(const u8 *entry);

// The UUID of a System Information structure (type 1) as 36 upper-case
// hexadecimal characters in 8-4-4-4-12 groups (the first three fields
// little-endian from SMBIOS 2.6 on). A structure whose formatted area is
// shorter than 24 bytes has no UUID: out is left empty. Returns out.
char *smbios_format_uuid(const u8 *entry, const u8 *structure, size_t size, char *out, int out_size);

// The index-th string of a structure: "Unknown" for 0, "Bad Index" when it
// does not exist.
const char *smbios_string(const u8 *structure, size_t size, u8 index);

// The UUID of the last System Information structure into out (empty when
// there is none): 0 when the walk visited a structure, else -1.
int smbios_system_uuid(const smbios_source &source, char *out, size_t out_size);
