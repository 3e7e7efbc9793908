// A scan session's side of the engine: the scan-control call and the three
// callbacks the engine calls while a scan of the session runs (progress,
// pause point, scan-log writer). The engine hands back the value it was
// given at the session's opening: the slot index with the session id above
// it, so that a callback reaches only the session it was opened for.
#include <cstdio>

#include "daemon/core/daemon_con.h"
#include "daemon/logs/disklog.h"
#include "daemon/scan/scan_session.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_kind_wrappers.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_event.h"
#include "platform/qor_sync.h"

namespace {

constexpr u32 kEventEngineCall = 0x15100150;
constexpr u32 kProgressType = 75;
constexpr u32 kPausedType = 14;
constexpr u32 kNoticeSize = 28;
constexpr i32 kNewRecord = -1;
constexpr u32 kWriterStart = 8;
constexpr u32 kWriterFlush = 4;
constexpr u32 kStartRecordKind = 0x10004;
constexpr u32 kObjectRecordKind = 0x10001;

constexpr u32 kTagSlot = 0xB2711;
constexpr u32 kTagWriter = 0xF3AA3;
constexpr u32 kTagPausePoint = 0xF3A98;
constexpr u32 kTagProgress = 0xF3A9B;

// The open slot the engine's value names, or none; call with the session
// lock held.
ScanSessionSlot *callback_slot(u64 value) {
  const u64 index = value & 0xFFFFFFFFu;
  const u32 session_id = static_cast<u32>(value >> 32);
  if (index >= kScanSessionSlots) return nullptr;
  ScanSessionSlot *slot = &scan_sessions[index];
  return slot->use_count > 0 && slot->session_id == session_id && session_id != 0 ? slot
                                                                                   : nullptr;
}

void send_notice(DaemonCon *con, u32 type, u32 handle, u32 value) {
  u32 header[7] = {kNoticeSize, type, handle, 0, 0, 0, value};
  daemon_send(con, type, handle, header, nullptr, 0);
}

__attribute__((ms_abi)) void progress_callback(u32 value, u64 engine_value) {
  qor_rwlock_rdlock(scan_sessions_lock);
  if (ScanSessionSlot *slot = callback_slot(engine_value))
    send_notice(slot->con, kProgressType, slot->client_handle, value);
  qor_rwlock_unlock(scan_sessions_lock);
}

// The scan waits here, without the lock, until a resume, a stop or the
// session's end sets the slot's pause flag.
__attribute__((ms_abi)) void pause_point_callback(u64 engine_value) {
  qor_rwlock_wrlock(scan_sessions_lock);
  ScanSessionSlot *slot = callback_slot(engine_value);
  DaemonCon *con = slot ? slot->con : nullptr;
  const u32 handle = slot ? slot->client_handle : 0;
  const int index = slot ? slot->index : -1;
  if (slot) slot->state |= SESSION_PAUSED;
  qor_rwlock_unlock(scan_sessions_lock);
  if (!slot) return;
  // The running scan holds a use of the slot, and the slot one of con.
  scan_activity_broadcast();
  send_notice(con, kPausedType, handle, 1);
  const int flag[1] = {index};
  qor_event_wait(scan_sessions_pause, 1, flag, 0, -1);
}

__attribute__((ms_abi)) u32 log_writer_callback(i32 *record, u32 flags, const void *data,
                                                 u32 length, u64 engine_value) {
  qor_rwlock_rdlock(scan_sessions_lock);
  ScanSessionSlot *slot = callback_slot(engine_value);
  DisklogScan *log = slot ? slot->scan_log : nullptr;
  if (log && record) {
    if (*record == kNewRecord) {
      const i64 value =
          log->AppendEx(data, length, (flags & kWriterStart) ? kStartRecordKind : kObjectRecordKind);
      *record = static_cast<i32>(value);
    } else {
      u64 offset = 0;
      u32 kind = 0, id = 0;
      if (log->GetIndexEntry(static_cast<u32>(*record), &offset, &kind, &id) == 0)
        log->RewriteRecord(id, offset, data, length);
    }
    if (flags & kWriterFlush) log->Flush(false);
  }
  qor_rwlock_unlock(scan_sessions_lock);
  return 0;
}

}  // namespace

int session_engine_call(u32 operation, void **engine_session, const buffer *params) {
  const void *data = params ? BufferData(params) : nullptr;
  const u32 length = params ? static_cast<u32>(BufferLength(params)) : 0;
  if (engine_scan_control(ug_zorvs_scanner, operation, engine_session, data, length, 0) == 0)
    return 0;
  char code[16];
  snprintf(code, sizeof code, "0x%x", operation);
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg what("Code", code);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventEngineCall, &reason, &what);
  return 1;
}

void session_engine_callbacks(buffer *params, u32 slot, u32 session_id) {
  const u64 value = (static_cast<u64>(session_id) << 32) | slot;
  BufferAppendTaggedU64(params, kTagSlot, value);
  BufferAppendTaggedU64(params, kTagWriter, reinterpret_cast<u64>(&log_writer_callback));
  BufferAppendTaggedU64(params, kTagPausePoint, reinterpret_cast<u64>(&pause_point_callback));
  BufferAppendTaggedU64(params, kTagProgress, reinterpret_cast<u64>(&progress_callback));
}
