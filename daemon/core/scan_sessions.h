// The scanner's scan-session table: 1024 slots under one read-write lock,
// with a pause flag per slot. A slot is open while its use count is above
// zero. Clients open sessions through their requests; the scanner's start
// sets the table up and its shutdown ends what is still open.
#pragma once

#include "platform/types.h"

class CeConfiguration;
class DisklogScan;
class ScannerProfile;
struct qor_event_group;
struct qor_rwlock;

constexpr int kScanSessionSlots = 1024;

enum : u32 {
  SESSION_SCANNING = 1u << 0,
  SESSION_PAUSE_ASKED = 1u << 1,
  SESSION_PAUSED = 1u << 2,
};

struct ScanSessionSlot {
  i32 index;
  u32 session_id;
  u64 start_ms;
  DisklogScan *scan_log;  // none without a scan log
  u32 kind;
  u32 client_handle;
  u32 state;  // SESSION_* bits
  i32 use_count;
  bool counted;  // counts as a running session
};

// The table and its guards; valid after session_table_init.
extern ScanSessionSlot scan_sessions[kScanSessionSlots];
extern qor_rwlock *scan_sessions_lock;
extern qor_event_group *scan_sessions_pause;

// Zeroes the table and creates its lock and pause flags (once); without
// them the process ends (event 0x14100002, status 71).
void session_table_init();

// Over the open slots not paused: bit 0 when one has no scan log, bit 1
// when one has a scan log.
u32 session_activity();

// The session notification: sends message 76 with the activity mask in
// word 6 to every GUI client, so that one offering an action after the last
// scan knows when it may act.
void scan_activity_broadcast();

// Ends every open session at the scanner's stop; the clients learn of it
// through the session notification.
void sessions_end_all();

// The session a scan request names (slot index, session id) lends its
// settings for one use: its engine session handle, with its scan-log id,
// session id, configuration and profile, counting one use; 0 with both ids
// zeroed when the slot does not hold that session.
i32 scan_session_lookup(u32 slot, u32 session_id, i32 *scan_log_id, i32 *found_session_id,
                        CeConfiguration **config, ScannerProfile **profile);
// Ends one use counted by scan_session_lookup.
void scan_session_release(u32 slot, u32 session_id);
