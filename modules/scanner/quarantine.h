// The companion's quarantine store. Each object is one file of mode 0600,
// "<16 hexadecimal digits of its id>.qobj", in a directory of mode 0700
// that the host names (host service 2011: the directories of the thread's
// quarantine owner, the first one taking new objects; the instance's
// quarantine directory when the host has no owner hook). A file holds a
// 48-byte header (magic, the three text lengths in UTF-16 units, id, time,
// size, a second value keeping the file's mode and owner), the texts and
// then the object's bytes. A restore creates its file new, with that mode
// and owner, and never writes through an existing file or a link a user
// could have planted (restore_target.h); a passed descriptor ("/dev/fd/N")
// is written into, or for a directory the named file is created in it (a
// name needs a directory). An add reads a passed descriptor through itself,
// never through a name, and only one opened for reading.
// The store's choices for what the host only forwards: value 1 is the
// object's size in bytes, value 2 the kept mode and owner; the name is the
// name given (else the path), the second text the path it came from, the
// third text the text given (4053 replaces it). 4063 answers the number of objects in the
// owner's own directories; 4046 the first of them.
// 4065 answers a GETINFO request: one FILE element per object of the
// owner's directories (HASH: the base64 of the SHA-1 of its bytes, SIZE and
// UID in hexadecimal, NAME), behind the 16-byte answer header. The text
// travels inline when it fits the caller's buffer, else in an answer file
// of mode 0600 in the owner's first directory, which the caller deletes;
// the file is named in UTF-16, marked encoded for a machine's request.
#pragma once

#include <cstdint>

#include "modules/loader/companion.h"

enum : uint32_t {
  SCANNER_OP_QUARANTINE_QUERY = 4046,    // (u16 *text, u32 units)
  SCANNER_OP_QUARANTINE_RESTORE = 4051,  // (id low, id high, u16 *target, none)
  SCANNER_OP_QUARANTINE_DELETE = 4052,   // (id low, id high, none)
  SCANNER_OP_QUARANTINE_TEXT = 4053,     // (id low, id high, u16 *text, none)
  SCANNER_OP_QUARANTINE_LIST = 4054,     // (buffer, u32 *size, none); 7009 with the size
  SCANNER_OP_QUARANTINE_ADD = 4061,      // (u16 *path, none, u16 *name, 1, u16 *text, 0)
  SCANNER_OP_QUARANTINE_FIGURE = 4063,   // (i32 *count, none)
  SCANNER_OP_QUARANTINE_INFO = 4065,     // (request text, u64 length, answer, u64 size)
  SCANNER_OP_QUARANTINE_RESTORE_TO = 4068,  // (id low, id high, u16 *target, u16 *name, none)
  SCANNER_OP_QUARANTINE_READ = 4098,     // (id low, id high, host stream, u16 *dir or none)
  SCANNER_QUARANTINE_NOT_FOUND = 6002,   // no object with that id
};

bool scanner_is_quarantine_operation(uint32_t code);
uint32_t scanner_quarantine_operation(uint32_t code, __builtin_ms_va_list args, HostCallback host);
