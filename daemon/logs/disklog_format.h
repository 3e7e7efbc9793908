// On-disk layout of a disk-log store file: the file header, the record
// header that precedes every payload, and their little-endian encodings.
// Times are FILETIME ticks (100 ns since 1601-01-01).
#pragma once

#include "platform/types.h"

constexpr u32 DISKLOG_FILE_MAGIC = 0xCF9BF378;
constexpr u32 DISKLOG_RECORD_MAGIC = 0x638BCFDC;

constexpr u32 DISKLOG_FILE_HEADER_SIZE = 56;
// The shortest file header still read: everything but the file flags.
constexpr u32 DISKLOG_FILE_HEADER_MIN = 52;
// Header lengths from this one on hold the file flags.
constexpr u32 DISKLOG_FILE_FLAGS_MIN = 53;
constexpr u32 DISKLOG_RECORD_HEADER_SIZE = 36;

// Record flags.
enum : u32 {
  DISKLOG_RECORD_DELETED = 0x1,
  DISKLOG_RECORD_DELIVERED = 0x2,
  // Stored like any other bit; makes the append return the record's value.
  DISKLOG_APPEND_RETURN_VALUE = 0x1000,
};

struct disklog_file_header {
  u32 magic;
  u32 header_length;
  u32 record_count;  // also the id of the next record
  u64 end_of_data;
  u64 created;
  u64 last_write;
  u64 last_flag_change;
  u32 next_value;
  u32 deleted_count;
  u32 file_flags;
};

struct disklog_record_header {
  u32 magic;
  u32 total_length;   // header and payload
  u32 header_length;
  u32 kind;
  u32 id;
  u64 time;
  u32 flags;
  u32 value;
};

// Little-endian fields at their offsets.
void disklog_encode_file_header(const disklog_file_header &header, u8 out[DISKLOG_FILE_HEADER_SIZE]);
disklog_file_header disklog_decode_file_header(const u8 in[DISKLOG_FILE_HEADER_SIZE]);
void disklog_encode_record_header(const disklog_record_header &header,
                                  u8 out[DISKLOG_RECORD_HEADER_SIZE]);
disklog_record_header disklog_decode_record_header(const u8 in[DISKLOG_RECORD_HEADER_SIZE]);

// Decodes the first n bytes read from a file's start into a header that
// can be used with a file of file_size bytes: the file magic, a header
// length of at least 52 with that much read, and an end of data between the
// header length and the file size. Bytes from the header length on read as
// zero. false when the bytes are not such a header.
bool disklog_decode_usable_file_header(const u8 *in, u64 n, i64 file_size,
                                       disklog_file_header *out);

// A decoded header that can be used with a file of file_size bytes.
bool disklog_file_header_usable(const disklog_file_header &header, i64 file_size);

// A record header that can be followed: header length from 36 up to the
// total length.
bool disklog_record_header_sound(const disklog_record_header &header);

// Checks record bytes already in memory: false when shorter than a record
// header or without the record magic; otherwise reports the delivered and
// deleted bits and the id (each output may be none).
bool disklog_parse_record_header(const void *record, u32 length, u8 *delivered, u8 *deleted,
                                 u32 *id);
