// On-demand scan sessions of the companion (operation 4031): a session is
// opened with a tagged parameter record naming the host's slot index and
// three host callbacks, and scans whose objects name the session (value
// SCANNER_ID_SESSION) report to them while they read:
//   progress    (u32 blocks read of the object so far, u64 slot) per block;
//   pause point (u64 slot) once after a pause was asked, blocking the scan
//               until the host returns;
//   scan-log writer (i32 *record, u32 flags, data, u32 length, u64 slot)
//               once per object while a scan log is attached: record -1
//               with flags 8 | 4 appends the session's summary document
//               and gets its number back, followed at the first object by
//               a record with the detection data's version; later objects
//               rewrite the summary (flags 4). The summary names the
//               session's targets (its targets text).
// Every callback uses the Microsoft x64 convention.
#pragma once

#include <cstdint>

#include "modules/loader/companion.h"

enum : uint32_t {
  SCANNER_OP_SCAN_CONTROL = 4031,  // (u32 operation, void **session, data, u64 length, u32)
  SCANNER_ID_SESSION = 0xB000B,    // the object's session
  SCANNER_ID_SESSION_SLOT = 0xB2711,
  SCANNER_ID_SESSION_WRITER = 0xF3AA3,
  SCANNER_ID_SESSION_PAUSE_POINT = 0xF3A98,
  SCANNER_ID_SESSION_PROGRESS = 0xF3A9B,
  SCANNER_ID_SESSION_USER = 0x4E03EE,
  SCANNER_ID_SESSION_TARGETS = 0x4E2718,  // the scan's targets as the client gave them
};

// Operations of 4031.
enum : uint32_t {
  SCAN_CONTROL_OPEN = 0,
  SCAN_CONTROL_LOG_ATTACHED = 1,
  SCAN_CONTROL_FINISH = 2,
  SCAN_CONTROL_STOP = 3,
  SCAN_CONTROL_CLOSE = 4,
  SCAN_CONTROL_PAUSE = 5,
};

using SessionProgress = void(MODULE_ABI *)(uint32_t value, uint64_t slot);
using SessionPausePoint = void(MODULE_ABI *)(uint64_t slot);
using SessionLogWriter = uint32_t(MODULE_ABI *)(int32_t *record, uint32_t flags, const void *data,
                                                uint32_t length, uint64_t slot);

struct ScanSession;

// 4031 -> 0, 7010 for a bad argument or an unknown session, 7000 for an
// unknown operation, 7002 without memory.
uint32_t scan_control(__builtin_ms_va_list args);

// One scan in a session: the session (held until scan_session_scan_end)
// and the stops asked before it began.
struct SessionScan {
  ScanSession *session = nullptr;
  uint32_t stops = 0;
};

// The scan of an object naming session; no session when it names none of
// ours.
SessionScan scan_session_scan_begin(void *session);
// After each block read (blocks counts them from 1): false once the scan
// was stopped. Calls progress, and the pause point when a pause was asked.
bool scan_session_block(const SessionScan &scan, uint32_t blocks);
// After the object: the scan-log writer with the session's counts. The
// summary's total counts the objects read (scanned), its infected count
// those of them with a detection; an object that could not be read counts
// in neither.
void scan_session_scan_end(const SessionScan &scan, bool scanned, bool found);
