// Scan sessions as clients use them: a client opens a session (12), names
// it in its scan requests, pauses, resumes or stops the running scan (14)
// and ends it (13); a client that goes away has its sessions ended for it
// (43). Each session with a scan log has an engine scan session whose
// callbacks report progress, pause points and scan-log records.
//
// Sessions live in the table of daemon/core/scan_sessions.h. A session is
// ended or interrupted only by the connection that opened it or by a client
// whose access level is above 0.
#pragma once

#include "daemon/core/daemon_con.h"
#include "daemon/core/scan_sessions.h"
#include "platform/buffer.h"

class ConfigSnapshot;

// 12: replies {32, 12, handle, 0, 0, 0, slot, session id}, or slot and id 0
// when the session cannot be set up.
void handle_session_begin(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot);
// 13: ends the session (the slot stays taken while a scan of it runs) and
// replies with the scan log's information block when it has one.
void handle_session_end(DaemonCon *con, const IpcMessageHeader *msg);
// 14, on the run-loop thread: stop (0), pause (1) or resume (2); no reply.
void handle_session_interrupt(DaemonReq *request);
// 43: ends every session of con as interrupted.
void handle_session_end_all(DaemonCon *con);
// At the scanner's stop: ends every open session.
void sessions_end_all();

// A scan request naming a session takes one use of it: the engine session
// (none without one), the session's kind and id, its configuration and
// profile. Kind and id 0 when the slot does not hold that session, or
// when owner is given and did not open it.
void *session_acquire(u32 slot, u32 session_id, u32 *kind, u32 *found_id,
                      CeConfiguration **config, ScannerProfile **profile,
                      const DaemonCon *owner = nullptr);
// Gives back the use of a scan that session_acquire counted.
void session_scan_finished(u32 slot, u32 session_id);

// Releases one use of slot, with the session lock held: interrupted stops
// the engine's running scan; the last use closes the engine session and
// the scan log (its information block appended to the reply being built,
// when reply_header is given) and frees the slot. last_session tells the
// action after the last scan that the session was interrupted or ended by
// a finished scan. True when the slot was freed.
bool session_release(ScanSessionSlot *slot, bool interrupted, bool last_session,
                     u32 *reply_header, buffer *reply_body);

// The slot of (index, session_id) when it is open and holds that session;
// none otherwise. With the session lock held.
ScanSessionSlot *session_slot_of(u32 index, u32 session_id);
// Counts slot's session as running (under the count's own mutex).
void running_session_add(ScanSessionSlot *slot);
u64 running_session_count();

// The engine's on-demand scan control for a session (engine_scan_control):
// 0, or 1 after event 0x15100150 with the failure.
int session_engine_call(u32 operation, void **engine_session, const buffer *params);

// The parameter record of a new engine session: the callbacks the engine
// calls for slot, whose session id they check.
void session_engine_callbacks(buffer *params, u32 slot, u32 session_id);

// Queues a type-43 request for a closing connection that holds sessions.
class SessionEndCloseSocketCallback : public DaemonConCloseCallback {
 public:
  void OnClose(DaemonCon *con, CRQueue *queue) override;
  bool Matches(const void *) override { return false; }
};
