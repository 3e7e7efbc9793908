// The scanner's table of disk logs by slot (1 threats, 2 events, 3 the
// scan-log family, 4 firewall, 5 antispam, 8 parental, 9 device control,
// 10 web control, 11 URLs), the retention settings that govern them
// ("daemon.settings.disklogs"), the registry of scan logs open for writing
// and the one entry point through which records are appended.
#pragma once

#include "platform/buffer.h"
#include "platform/types.h"

class Disklog;
class DisklogScan;

enum : int {
  DISKLOG_SLOT_THREATS = 1,
  DISKLOG_SLOT_EVENTS = 2,
  DISKLOG_SLOT_SCANS = 3,
  DISKLOG_SLOT_FIREWALL = 4,
  DISKLOG_SLOT_ANTISPAM = 5,
  DISKLOG_SLOT_PARENTAL = 8,
  DISKLOG_SLOT_DEVICE_CONTROL = 9,
  DISKLOG_SLOT_WEB_CONTROL = 10,
  DISKLOG_SLOT_URLS = 11,
  DISKLOG_TABLE_SLOTS = 20,
};

// One day in FILETIME ticks.
constexpr u64 kDisklogDayTicks = 864000000000ull;

// Appends one record with this body to the log of slot; nothing when the
// table or the slot is empty (slots of 20 or more included).
void disklog_write(unsigned slot, const void *body, unsigned length);

// The log of a slot while the table exists, or none.
Disklog *disklog_table_get(int slot);

// The log's column header text (free the buffer), or none for an empty slot.
buffer *disklog_table_get_texts(int slot);
// The plain-text copy of a slot's log: a path to start it, none to stop it.
void disklog_table_set_path(int slot, const char *path);
void disklog_table_clear_plain_path(int slot);
// 0, the store's code, or 10 for an empty slot.
int disklog_table_delete_records(int slot, unsigned count, const u32 *numbers);
int disklog_table_clear(int slot);
// The last "max_last" records as reply entries (free it), or none.
buffer *disklog_table_get_records(int slot);
// Retention of every log of the table.
void disklog_table_retain(u64 cutoff, u32 percent);

// The retention run: records and scan-log files older than "lifetime" days
// go, then logs with more than "optimize_percent" deleted are compacted.
void disklogs_maintain();
// The same against a given now (FILETIME ticks).
void disklogs_maintain_at(u64 now);
// Deletes the data directory's "ndl*.dat" files last modified before
// cutoff (none when cutoff is 0); files without a modification time stay.
void scanlog_files_expire(u64 cutoff);

// "max_last" of the current settings.
u32 disklogs_max_last();

// The data directory that holds the logs.
const char *disklog_data_dir();

// Scan logs the sessions of one user without privileges leave: beyond
// these, the oldest made since the start go.
constexpr u32 kScanLogsPerUser = 256;

// A new scan log (the first free "ndl<n>.dat"; in a guest machine's
// directory in guest-protection installs), registered as open. With
// owner_most, the owner's scan logs this process made beyond that many
// are removed, oldest first; one still open stays until a later creation.
DisklogScan *disklog_scan_create(const char *machine, u32 owner, u32 owner_most = 0);
// The finished scan log at path, registered as open; none unless path is
// an existing, valid store "<data>/ndl<digits>.dat" or
// "<data>/<machine>/ndl<digits>.dat".
Disklog *disklog_scan_open(const char *path);
// Unregisters and destroys a scan log.
void disklog_scan_close(Disklog *log);
// Whether name has the form of a scan log's file name, "ndl<digits>.dat".
bool scanlog_file_name_valid(const char *name);
// true while a scan log of this path is open.
bool disklog_scan_registered(const char *path);

// Calls fn(user, "<pattern's directory>/<name>") for every match of the
// formatted pattern, in the listing's order.
void glob_for_each(void (*fn)(void *user, const char *path), void *user, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
