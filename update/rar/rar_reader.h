// Reader of RAR 1.5/2.0 archives: lists the entries of an archive and
// extracts them (store, the 1.5 and 2.0 methods, the 1.3, 1.5 and 2.0
// ciphers with the empty password). It never writes archives and reads one
// volume only. All state lives in the reader object, so readers on different
// threads are independent.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct _qor_file_t_;
struct com_data;

// Results of the reader.
enum : int {
  RAR_OK = 0,
  RAR_END = 1,             // no further entry
  RAR_BAD_DATA = 3,        // CRC or size of the extracted data differs
  RAR_WRITE_FAILED = 4,    // the output did not take all bytes
  RAR_NO_MEMORY = 5,
  RAR_BAD_MAIN_HEADER = 20,
  RAR_READ_FAILED = 21,    // seek or read error
  RAR_CORRUPT = 22,        // no signature, bad or truncated header
  RAR_NEXT_VOLUME = 23,    // the next volume would be needed
  RAR_SHORT_HEADER = 24,   // file header shorter than 20 bytes
};

// Receives the extracted bytes; false when it did not take them all.
struct RarSink {
  bool (*write)(void *context, const u8 *data, size_t length);
  void *context;
};

// The header fields of the current entry.
struct RarEntryInfo {
  u16 flags;
  u32 packed_size;
  u32 unpacked_size;
  u32 file_crc;
  u8 unpack_version;
  u8 method;
};

// Opens the archive whose first 32 KiB hold the marker; source stays owned
// by the caller and must outlive the reader. On failure *out is null.
int rar_archive_open(_qor_file_t_ *source, com_data **out);
// Moves to the next entry and copies its name (bounded, terminated;
// directories end in a backslash): 0, RAR_END or an error.
int rar_next_entry(com_data *rar, char *name_out, size_t size);
// Decodes the current entry into output: 0 or an error.
int rar_extract_entry(com_data *rar, _qor_file_t_ *output);
int rar_extract_entry_to(com_data *rar, const RarSink &sink);
const RarEntryInfo *rar_current_entry(const com_data *rar);
// In a solid archive, extracting an entry decodes every entry before it
// that was not extracted yet (into no output); an entry already passed
// gives RAR_CORRUPT.
bool rar_archive_is_solid(const com_data *rar);
int rar_archive_close(com_data *rar);

// The entry ciphers over the first length bytes of the input buffer, with
// the keys set for the current entry.
void rar_decrypt_buffer_15(com_data *rar, size_t length);
void rar_decrypt_buffer_b20(com_data *rar, size_t length);
void rar_decrypt_buffer_a20(com_data *rar, size_t length);

// The 16-bit checksum of the pre-1.5 format: add each byte, rotate left.
u16 rar_old_crc(u16 crc, const void *data, size_t length);
