// The scanner's scan-session table: 1024 slots under one read-write lock,
// with a pause flag per slot. A slot is open while its use count is above
// zero. Clients open and end sessions through their requests (the scan
// layer's scan_session.h); the scanner's start sets the table up.
#pragma once

#include "platform/types.h"

class CeConfiguration;
class DaemonCon;
class DisklogScan;
class ScannerProfile;
struct qor_event_group;
struct qor_rwlock;

constexpr int kScanSessionSlots = 1024;
constexpr size_t kSessionProfileNameSize = 256;

enum : u32 {
  SESSION_SCANNING = 1u << 0,
  SESSION_PAUSE_ASKED = 1u << 1,
  SESSION_PAUSED = 1u << 2,
};

struct ScanSessionSlot {
  i32 index;
  u32 session_id;  // odd while open
  u64 start_ms;
  void *engine_session;  // none when the engine opened none
  DisklogScan *scan_log;  // none without a scan log
  DaemonCon *con;         // holds one session use of the connection
  u32 kind;
  u32 client_handle;
  u32 state;  // SESSION_* bits
  i32 use_count;  // 1 for the open session, 1 more per running scan
  char profile_name[kSessionProfileNameSize];
  char *machine;      // guest machine, heap copy or none
  char *command_ref;  // heap copy or none
  CeConfiguration *config;  // one reference held
  ScannerProfile *profile;
  bool counted;  // counts as a running session
};

// The table and its guards; valid after session_table_init. The lock is
// taken for reading only by session_activity.
extern ScanSessionSlot scan_sessions[kScanSessionSlots];
extern qor_rwlock *scan_sessions_lock;
extern qor_event_group *scan_sessions_pause;

// Zeroes the table; without its lock and pause flags (made before main)
// the process ends (event 0x14100002, status 71).
void session_table_init();

// Over the open slots not paused: bit 0 when one has no scan log, bit 1
// when one has a scan log.
u32 session_activity();

// The session notification: sends message 76 with the activity mask in
// word 6 to every GUI client, so that one offering an action after the last
// scan knows when it may act.
void scan_activity_broadcast();
