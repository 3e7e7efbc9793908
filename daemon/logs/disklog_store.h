// The disk-log store: one binary log file of records with opaque payloads,
// appended directly or through a 64 KiB write buffer, read sequentially, by
// position or through an in-memory index of live records, with per-record
// flags, change detection against another writer, and the maintenance
// operations (deletion walks, trim, clear, compaction).
//
// Results are the platform layer's own error numbers: 0 success, 1 other
// failure, 2 out of memory, 3 read error, 4 write error, 6 end of records,
// 7 record header missing or corrupt, 8 buffer too small (the needed size is
// reported), 9 nothing to do, 10 invalid argument. Failures also become the
// calling thread's last error. Appends return an id or value, or -1.
#pragma once

#include <cstdint>

#include "daemon/logs/disklog_format.h"
#include "platform/types.h"

struct disklog_store;

// Open flags.
enum : u32 {
  DISKLOG_OPEN_WRITE = 1,     // read-write under an exclusive lock; created when needed
  DISKLOG_OPEN_INDEXED = 2,   // keep the index of live records
  DISKLOG_OPEN_BUFFERED = 4,  // collect appends in a 64 KiB buffer
};

constexpr u32 DISKLOG_WRITE_BUFFER_SIZE = 65536;

// Buffer argument of the sequential reads meaning "no data wanted".
inline void *const DISKLOG_NO_DATA = reinterpret_cast<void *>(~std::uintptr_t{0});

// Value argument of the appends meaning "the file's next value".
constexpr u32 DISKLOG_NEXT_VALUE = 0xFFFFFFFF;

// --- opening, appending, flushing (disklog_store.cpp) ---

// Without DISKLOG_OPEN_WRITE the file must exist and hold a store. With it a
// missing or empty file becomes a fresh store, and a file that holds no
// usable store is first renamed aside (beside it, "<name>.damaged.XXXXXX");
// a lock held by another writer fails at once.
disklog_store *disklog_store_open(const char *path, u32 open_flags);
// The same over fd, which the store takes over (closed on failure), for a
// file whose name another user may be able to change: nothing is looked up
// by name, and a file that holds no usable store is refused as corrupted
// rather than renamed. path names the file in events and maintenance.
disklog_store *disklog_store_open_fd(int fd, const char *path, u32 open_flags);
void disklog_store_close(disklog_store *store);
// Writes buffered records and the header; with nothing buffered only when
// with_header is set. 0 or 4.
int disklog_store_flush(disklog_store *store, bool with_header);
// time 0 stamps the record with the time of the append; value
// DISKLOG_NEXT_VALUE takes the file's next value. The id, or the value when
// flags hold DISKLOG_APPEND_RETURN_VALUE; -1 on failure.
i64 disklog_store_append(disklog_store *store, u32 kind, const void *payload, u32 length, u64 time,
                         u32 flags, u64 *offset_out, u32 value);
i64 disklog_store_append_simple(disklog_store *store, u32 kind, const void *payload, u32 length);
i64 disklog_store_append_ex(disklog_store *store, u32 kind, const void *payload, u32 length,
                            u64 time, u32 flags, u64 *offset_out);

// --- header accessors (disklog_store.cpp) ---

u64 disklog_store_first_record_offset(disklog_store *store);
u64 disklog_store_cursor_offset(disklog_store *store);
// Refreshes first.
u32 disklog_store_record_count(disklog_store *store);
u32 disklog_store_deleted_count(disklog_store *store);
int disklog_store_get_times(disklog_store *store, u64 *created, u64 *last_write,
                            u64 *last_flag_change);
// 1 when the file's header is too short to hold file flags. set changes only
// the in-memory header: flags = (flags | set) & ~clear.
int disklog_store_get_file_flags(disklog_store *store, u32 *flags);
int disklog_store_set_file_flags(disklog_store *store, u32 set, u32 clear);
i64 disklog_store_file_size(disklog_store *store);

// --- reading and record flags (disklog_read.cpp) ---

// The record under the cursor, which stays: header fields, and with a
// buffer the whole record (header and payload); *size gets the total length.
// It becomes the record that skip_marking marks.
int disklog_store_read_current(disklog_store *store, u8 *delivered, u8 *deleted, u32 *kind,
                               u64 *time, u32 *value, void *buffer, u32 *size);
// The record under the cursor: header fields, and with a buffer its payload
// (*size in: capacity, out: payload length). A NULL buffer stays,
// DISKLOG_NO_DATA or a read payload advances.
int disklog_store_read_next(disklog_store *store, u32 *kind, void *buffer, u32 *size, u64 *time,
                            u32 *value, u8 *deleted);
int disklog_store_read_next_flagless(disklog_store *store, u32 *kind, void *buffer, u32 *size,
                                     u64 *time, u32 *value);
int disklog_store_skip(disklog_store *store);
// With mark, sets the delivered flag in mark_in on the record last read with
// read_current of this store, then skips.
int disklog_store_skip_marking(disklog_store *store, disklog_store *mark_in, bool mark);
void disklog_store_rewind(disklog_store *store);
// Header and payload of the record at offset; *size gets its total length.
int disklog_store_read_record_at(disklog_store *store, u64 offset, void *buffer, u32 buffer_size,
                                 u32 *size);
// Overwrites the start of the payload of record id at offset.
int disklog_store_rewrite_payload(disklog_store *store, u32 id, u64 offset, const void *data,
                                  u32 length);
// Adds flag bits to record id at offset. The file header is written later
// (flush with header).
int disklog_store_set_flags(disklog_store *store, u32 id, u64 offset, u32 bits);
int disklog_store_mark_deleted(disklog_store *store, u32 id, u64 offset);
int disklog_store_mark_delivered(disklog_store *store, u32 id, u64 offset);
bool disklog_store_is_delivered(disklog_store *store, u32 id, u64 offset);

// --- index and change detection (disklog_index.cpp) ---

// Takes another writer's header when the file changed and brings the index
// up to date; true when the index had to be rebuilt.
bool disklog_store_refresh(disklog_store *store);
// true when the file's last-write time differs from the in-memory one;
// *flags_changed when its last-flag-change time differs too.
bool disklog_store_changed_on_disk(disklog_store *store, u8 *flags_changed,
                                   disklog_file_header *disk_header);
bool disklog_store_check_changed(disklog_store *store, u8 *flags_changed);
// 0, or 1 when the index cannot be built.
int disklog_store_enable_index(disklog_store *store);
// Refreshes; 0 for a store without DISKLOG_OPEN_INDEXED.
u32 disklog_store_index_count(disklog_store *store);
// Position 0 of an empty index names the first record offset. 0 or 1.
int disklog_store_get_index_entry(disklog_store *store, u32 position, u64 *offset, u32 *kind,
                                  u32 *id);
int disklog_store_read_indexed_payload(disklog_store *store, u32 position, u32 *kind,
                                       void *buffer, u32 *size, u64 *time, u32 *value);
int disklog_store_read_indexed_record(disklog_store *store, u32 position, void *buffer,
                                      u32 *size);

// --- maintenance (disklog_delete.cpp, disklog_maintenance.cpp) ---
// A record is older than a cutoff when its time is strictly below it.

int disklog_store_delete_older_than(disklog_store *store, u64 cutoff);
// Marks the records whose value is in the list.
int disklog_store_delete_values(disklog_store *store, u32 count, const u32 *values);
int disklog_store_delete_list(disklog_store *store, u32 count, const u32 *ids, const u64 *offsets);
using disklog_predicate = bool (*)(const void *payload, u32 length, u32 kind);
// cutoff 0: any age; predicate none: every record.
int disklog_store_delete_where(disklog_store *store, u64 cutoff, disklog_predicate predicate);
// Deletes records older than cutoff, then, when the file is larger than
// max_size (0: no limit), the oldest live records until the live size is at
// most target_live_size; the deleted records are copied to archive when one
// is given.
int disklog_store_trim(disklog_store *store, u64 cutoff, i64 max_size, i64 target_live_size,
                       disklog_store *archive);
// Drops every record; the created time, next value and file flags stay.
int disklog_store_clear(disklog_store *store);
// Rewrites the file without its deleted records; ids run 0, 1, ... again.
int disklog_store_compact(disklog_store *store);
