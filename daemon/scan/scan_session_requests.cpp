// The clients' session requests: begin (12), end (13), interrupt (14) and
// the end of every session of a connection (43), and the end of all
// sessions at the scanner's stop.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/door_events.h"
#include "daemon/core/notify_windows.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/plainlogs.h"
#include "daemon/guests/sva_link.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scan_internal.h"
#include "daemon/scan/scan_session.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/stats/collector_events.h"
#include "engine/scan/engine_scanner.h"
#include "ipc/ipc_catalogue.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/qor_event.h"
#include "platform/qor_sync.h"
#include "platform/qor_time.h"

namespace {

// Checks the clients' session messages and changes the shared session table under its write lock.
// A begin reserves a free slot, opens the engine session with the lock let go, and takes the lock
// again to fill the slot. Until then the slot's session id is 0, so ends and interrupts pass over
// it. An end gives back the session's own use through session_release, which keeps the slot while
// scans still use it. An interrupt acts on the engine and on the flag a paused scan waits for. A
// closing connection queues a request that ends its sessions by the same release.
constexpr u32 kEventBadRequest = 0x1510007B;
constexpr u32 kEventTableFull = 0x151000CE;
constexpr u32 kOutOfMemory = 0x14100002;
// 56 bytes hold words 0 to 13, and read_begin reads no word above 13. The 36 bytes of an end or an
// interrupt hold words 0 to 8, the last being the session id.
constexpr u32 kBeginMinimum = 56;
constexpr u32 kEndMinimum = 36;
constexpr u32 kBeginReplySize = 32;
constexpr u32 kEndReplySize = 36;
constexpr u32 kCommandLineKind = 5;
constexpr u32 kStartupClient = 0x2000119;
constexpr u32 kSelectFlags = 8192;
constexpr size_t kDescriptionMax = 2056;
constexpr int kPlainLogSlot = 3;

// Operations for session_engine_call. Log-attached follows once the slot has its scan log; close
// is used here just for an engine session whose begin failed.
constexpr u32 kEngineOpen = 0;
constexpr u32 kEngineLogAttached = 1;
constexpr u32 kEngineStopScan = 3;
constexpr u32 kEngineClose = 4;
constexpr u32 kEnginePause = 5;

constexpr u32 kTagScannerId = 0x450BC3;
constexpr u32 kTagLogNumber = 0x452719;
constexpr u32 kTagKind = 0x45271A;
constexpr u32 kTagTextA = 0x4E2714;
constexpr u32 kTagUser = 0x4E03EE;
constexpr u32 kTagTextB = 0x4E2718;
constexpr u32 kTagCommandRef = 0x4E271E;
constexpr u32 kTagSettings = 0x10008;

constexpr u32 kScanStarted = 0;
constexpr u32 kScanCompleted = 1;
constexpr u32 kScanCancelled = 2;
constexpr u32 kScanFailed = 3;

// The guest command response for a session ended with its client gone.
constexpr u32 kGuestCommandResponse = 104;
constexpr u32 kGuestAgent = 0x2000116;
constexpr u32 kMgmtAgent = 0x2000606;
constexpr u32 kGuestResponseHeader = 48;

void bad_request(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kEventBadRequest, &reason, nullptr);
}

// A word that daemon_msg_word does not fill in reads as 0. The handlers check msg->size before
// they call this, so the words they ask for lie inside the message.
u32 word(const IpcMessageHeader *msg, unsigned n) {
  u32 value = 0;
  daemon_msg_word(msg, n, &value);
  return value;
}

// The text at the offset in word n (none for offset 0); false when the
// offset names no NUL-terminated text inside the message.
bool text_at(const IpcMessageHeader *msg, unsigned n, const char **out) {
  const u32 offset = word(msg, n);
  *out = offset ? daemon_msg_string(msg, offset) : nullptr;
  // Offset 0 and a bad offset both leave *out null. The return value alone tells them apart, so
  // read_begin can accept a missing text and refuse a broken one.
  return offset == 0 || *out;
}

bool is_empty(const char *text) { return !text || !*text; }

// Gives the slot a heap copy to keep, or null for null and empty text alike, so
// guest_command_response can test the pointer alone. Failing to get memory ends the process.
char *copy_or_none(const char *text) {
  if (is_empty(text)) return nullptr;
  char *copy = strdup(text);
  if (!copy) abort();
  return copy;
}

// The texts are borrowed from the message, not copied, so they must not be used after it is gone.
// The slot gets copies of those it keeps.
struct BeginRequest {
  u32 handle, client_id, kind, scan_log, log_number;
  const char *profile, *text_a, *text_b, *user, *command_ref, *machine;
};

// The first text with a bad offset refuses the whole begin. An unusable machine name does not:
// "..", ".a" and "x/y" become null, as if no machine had been named.
bool read_begin(const IpcMessageHeader *msg, BeginRequest *req) {
  req->handle = msg->sender_value;
  req->client_id = word(msg, 3);
  req->kind = word(msg, 6);
  req->scan_log = word(msg, 9);
  req->log_number = word(msg, 10);
  if (!text_at(msg, 4, &req->profile) || !text_at(msg, 7, &req->text_a) ||
      !text_at(msg, 8, &req->text_b) || !text_at(msg, 11, &req->user) ||
      !text_at(msg, 12, &req->command_ref) || !text_at(msg, 13, &req->machine))
    return false;
  // A machine name is a directory name of its own.
  if (is_empty(req->machine) || req->machine[0] == '.' || strchr(req->machine, '/'))
    req->machine = nullptr;
  if (is_empty(req->command_ref)) req->command_ref = nullptr;
  return true;
}

// Builds the text for the events of command-line scans. A missing profile is replaced by the
// client kind's name, while an empty one stays empty. The text is cut at 2056 characters, and
// semicolons become spaces, so targets "/a;/b" read "/a /b".
std::string scan_description(const BeginRequest &req) {
  const char *profile = req.profile ? req.profile : client_kind_name(req.client_id);
  std::vector<char> text(kDescriptionMax + 1);
  snprintf(text.data(), text.size(), "--profile=%s --scanlog=%u:%s %s", profile, req.log_number,
           req.user ? req.user : "", req.text_b ? req.text_b : "");
  std::string description = text.data();
  for (char &c : description)
    if (c == ';') c = ' ';
  return description;
}

// Index 0 is a real slot too, so a client must recognise a failed begin by session id 0, which no
// opened session has.
void send_begin_reply(DaemonCon *con, u32 handle, u32 slot, u32 session_id) {
  u32 header[8] = {kBeginReplySize, IPC_MSG_SESSION_BEGIN, handle, 0, 0, 0, slot, session_id};
  daemon_send(con, IPC_MSG_SESSION_BEGIN, handle, header, nullptr, 0);
}

// The targets as the engine shows them: the paths' bytes are no text of
// any code set, so they go as file names do, every byte kept and those
// that are no text escaped. -1 without memory.
int append_targets(buffer *params, const char *targets) {
  char *text = NameToText(targets);
  const int appended = text ? BufferAppendTaggedString(params, kTagTextB, text) : -1;
  free(text);
  return appended;
}

// The engine session's parameters, in the engine's order; none when they
// could not be built whole, so that no session scans without its targets.
buffer *engine_params(DaemonCon *con, const BeginRequest &req, u32 scanner_id,
                      const ScannerProfile *profile, u32 slot, u32 session_id) {
  buffer *params = BufferNew(0);
  if (!params) return nullptr;
  // Results are gathered with |=, so a nonzero one survives the zeros after it: 0 | -1 | 0 is
  // still -1. The caller owns the returned record and frees it.
  int failed = BufferAppendTaggedInt(params, kTagScannerId, static_cast<i32>(scanner_id));
  if (req.log_number)
    failed |= BufferAppendTaggedInt(params, kTagLogNumber, static_cast<i32>(req.log_number));
  failed |= BufferAppendTaggedInt(params, kTagKind, static_cast<i32>(req.kind));
  if (req.text_a) failed |= BufferAppendTaggedString(params, kTagTextA, req.text_a);
  // Only a privileged client names another user.
  const char *user = !is_empty(req.user) && con->AccessLevel() > 0 ? req.user
                                                                    : con->Identity().user_name;
  if (user) failed |= BufferAppendTaggedString(params, kTagUser, user);
  if (req.text_b) failed |= append_targets(params, req.text_b);
  if (req.command_ref) failed |= BufferAppendTaggedString(params, kTagCommandRef, req.command_ref);
  session_engine_callbacks(params, slot, session_id);
  // The scanner's handle travels as an address in a 64-bit value, 0 when the profile has no
  // scanner.
  const EngineScanner *scanner = scanner_profile_scanner(profile);
  failed |= BufferAppendTaggedU64(params, kTagSettings,
                                  reinterpret_cast<u64>(scanner ? scanner->handle : nullptr));
  if (failed) {
    BufferFree(params);
    return nullptr;
  }
  return params;
}

// Whether con may end or interrupt the session of slot: the connection that
// opened it, or a client with an access level above 0.
bool may_control(const ScanSessionSlot *slot, DaemonCon *con) {
  // A null con controls nothing, even when slot->con is null as well.
  return con && (slot->con == con || con->AccessLevel() > 0);
}

// A guest command response naming the session's machine and command, for a
// session ended with its client gone; none unless it has both.
buffer *guest_command_response(const ScanSessionSlot *slot) {
  if (!slot->machine || !slot->command_ref) return nullptr;
  // Both lengths include the NUL, so the texts lie back to back behind the 48-byte header. Machine
  // "vm1" and command "c7" count 4 and 3: word 0 holds the size 55, word 6 the machine's offset 48
  // and word 8 the command's offset 52.
  const u32 machine_length = static_cast<u32>(strlen(slot->machine)) + 1;
  const u32 command_length = static_cast<u32>(strlen(slot->command_ref)) + 1;
  u32 header[12] = {kGuestResponseHeader + machine_length + command_length,
                    kGuestCommandResponse,
                    0,
                    kGuestAgent,
                    0,
                    0,
                    kGuestResponseHeader,
                    0,
                    kGuestResponseHeader + machine_length,
                    kMgmtAgent,
                    2,
                    3};
  buffer *message = BufferNew(0);
  BufferAppend(message, header, sizeof header);
  BufferAppend(message, slot->machine, machine_length);
  BufferAppend(message, slot->command_ref, command_length);
  return message;
}

// Ends the sessions of con (every open one when con is none) as
// interrupted, then tells the clients and the guests' agent.
int end_sessions(DaemonCon *con, bool last_session) {
  std::vector<buffer *> responses;
  int ended = 0;
  qor_rwlock_wrlock(scan_sessions_lock);
  for (ScanSessionSlot &slot : scan_sessions) {
    // A slot with a use but id 0 is reserved by a begin that has not filled it yet. Releasing it
    // would take the slot away from that begin.
    if (slot.use_count <= 0 || slot.session_id == 0 || (con && slot.con != con)) continue;
    // Built before the release, which may zero the slot and with it both texts.
    if (buffer *response = guest_command_response(&slot)) responses.push_back(response);
    // Counts freed slots only: a session with two running scans goes from 3 uses to 2 and adds
    // nothing.
    if (session_release(&slot, true, last_session, nullptr, nullptr)) ++ended;
  }
  qor_rwlock_unlock(scan_sessions_lock);
  if (ended) scan_activity_broadcast();
  for (buffer *response : responses) {
    if (ended) {
      sva_machine_cmd_resp(con, reinterpret_cast<const IpcMessageHeader *>(BufferData(response)));
    }
    BufferFree(response);
  }
  return ended;
}

}  // namespace

// Reserves a slot, chooses the configuration and opens the engine session without the lock, then
// fills the slot under it. A begin that fails after the reservation gives the slot back and
// answers with zeros.
void handle_session_begin(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot) {
  BeginRequest req{};
  if (msg->size < kBeginMinimum || !read_begin(msg, &req))
    return bad_request(con, msg, "SESSIONBEGIN");

  qor_rwlock_wrlock(scan_sessions_lock);
  ScanSessionSlot *slot = nullptr;
  for (ScanSessionSlot &candidate : scan_sessions) {
    if (candidate.use_count == 0) {
      slot = &candidate;
      break;
    }
  }
  // This use is the session's own. It keeps other begins off the slot once the lock is let go;
  // scans add theirs through session_acquire.
  if (slot) slot->use_count = 1;
  qor_rwlock_unlock(scan_sessions_lock);
  if (!slot) {
    // A full table refuses the begin; it does not end the scanner.
    if (door_event_due(con, "SESSIONS_FULL")) {
      EventLogArg reason("Reason", EventCode{kOutOfMemory});
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventTableFull, &reason);
    }
    return send_begin_reply(con, req.handle, 0, 0);
  }

  const std::string description =
      req.kind == kCommandLineKind ? scan_description(req) : std::string();
  const u32 index = static_cast<u32>(slot->index);
  // The clock's low 32 bits with bit 0 set: 0x1234 gives 0x1235, and 0 gives 1, so the id is never
  // the 0 that means no session. Begins at 0x1234 and 0x1235 share an id, which is why lookups
  // need the slot index as well.
  const u32 session_id = static_cast<u32>(qor_clock_ms()) | 1u;
  // Each choice rests on the one before. Without a scanner, a snapshot, a configuration or a
  // scanner id, profile stays null and the begin fails.
  CeConfiguration *config =
      ug_zorvs_scanner && snapshot ? snapshot->GetMachineConfig(req.machine) : nullptr;
  const ScannerIds ids =
      config ? scanner_id_for_client(req.client_id, 0, kSelectFlags) : ScannerIds{0, 0};
  ScannerProfile *profile =
      ids.scanner_id ? select_scanner_profile(config, ids.client_id, 0, req.profile, kSelectFlags)
                     : nullptr;
  void *engine_session = nullptr;
  bool ok = profile != nullptr;
  // A session without a scan log needs only a profile; its engine_session stays null, which the
  // interrupt handler checks for.
  if (ok && req.scan_log) {
    buffer *params = engine_params(con, req, ids.scanner_id, profile, index, session_id);
    ok = params && session_engine_call(kEngineOpen, &engine_session, params) == 0;
    if (params) BufferFree(params);
  }

  qor_rwlock_wrlock(scan_sessions_lock);
  // Tested under the lock, before BeginSession: a connection that has already closed would bring
  // no later close to end this session, and the slot would stay taken.
  if (ok && con->IsClosed()) ok = false;
  if (!ok) {
    // session_id and the other fields are not set yet, so dropping the use is enough to free the
    // slot.
    slot->use_count = 0;
    qor_rwlock_unlock(scan_sessions_lock);
    // The slot never received this engine session, so no session_release would close it.
    if (engine_session) session_engine_call(kEngineClose, &engine_session, nullptr);
    send_begin_reply(con, req.handle, 0, 0);
    if (req.kind == kCommandLineKind) scom_scan_event(kScanFailed, 0, 0, description.c_str());
    return;
  }
  slot->machine = copy_or_none(req.machine);
  slot->command_ref = copy_or_none(req.command_ref);
  slot->session_id = session_id;
  slot->engine_session = engine_session;
  slot->kind = req.kind;
  slot->start_ms = qor_clock_ms();
  slot->client_handle = req.handle;
  // The slot takes its own reference because it keeps config after this call returns. The failure
  // path above took none and so drops none.
  config->Ref();
  slot->config = config;
  slot->profile = profile;
  slot->con = con;
  // From here on the connection's close runs OnClose, which queues the request that ends its
  // sessions.
  con->BeginSession(new SessionEndCloseSocketCallback);
  slot->state = 0;
  if (req.scan_log) {
    // A bounded user's sessions leave at most its share of scan logs.
    slot->scan_log = disklog_scan_create(req.machine, con->Identity().uid,
                                         con->memory_charged ? kScanLogsPerUser : 0);
    if (char *plain = plainlogs_get_path(kPlainLogSlot)) {
      slot->scan_log->SetPath(plain);
      free(plain);
    }
    // Must follow the setting of scan_log, since log_writer_callback drops records while the slot
    // has no log.
    session_engine_call(kEngineLogAttached, &slot->engine_session, nullptr);
  }
  snprintf(slot->profile_name, sizeof slot->profile_name, "%s", req.profile ? req.profile : "");
  // Sent with the lock still held. The progress and pause callbacks need the lock to find the
  // slot, so none of their notices is sent ahead of this reply.
  send_begin_reply(con, req.handle, index, session_id);
  if (req.kind == kCommandLineKind)
    scom_scan_event(kScanStarted, session_id, 0, description.c_str());
  // Counted before the lock is let go, so that an end arriving at once
  // finds the count it takes back.
  if (req.client_id != kStartupClient) running_session_add(slot);
  qor_rwlock_unlock(scan_sessions_lock);
  scan_activity_broadcast();
}

// Any request of sufficient size gets a reply, even with id 0, an unknown session or a client that
// may not end it. Such a reply carries no body, just the interrupted word as sent.
void handle_session_end(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kEndMinimum) return bad_request(con, msg, "SESSIONEND");
  const u32 interrupted = word(msg, 6);
  u32 header[9] = {kEndReplySize, IPC_MSG_SESSION_END, msg->sender_value, 0, 0, 0, 0, 0,
                   interrupted};
  buffer *body = BufferNew(0);
  const u32 session_id = word(msg, 8);
  if (session_id != 0) {
    qor_rwlock_wrlock(scan_sessions_lock);
    ScanSessionSlot *slot = session_slot_of(word(msg, 7), session_id);
    if (slot && may_control(slot, con)) {
      // Copied before the release, which zeroes the slot when it takes the last use.
      const u32 kind = slot->kind;
      const u64 started = slot->start_ms;
      daemon_set_current_con(con);
      // Any nonzero word counts as interrupted, for both flags.
      const bool freed = session_release(slot, interrupted != 0, interrupted != 0, header, body);
      daemon_set_current_con(nullptr);
      qor_rwlock_unlock(scan_sessions_lock);
      if (kind == kCommandLineKind) {
        // The duration runs from the begin: started at 1000 and ended at 4500 gives 3500 ms. The
        // event goes out even if running scans keep the slot taken.
        scom_scan_event(interrupted ? kScanCancelled : kScanCompleted, session_id,
                        qor_clock_ms() - started, "");
      }
      if (freed) scan_activity_broadcast();
    } else {
      qor_rwlock_unlock(scan_sessions_lock);
    }
  }
  daemon_send(con, IPC_MSG_SESSION_END, msg->sender_value, header, BufferData(body),
              static_cast<u32>(BufferLength(body)));
  BufferFree(body);
}

// Word 6 chooses the action, and values above 2 change nothing. As this request has no reply, a
// message that is too short is only logged.
void handle_session_interrupt(DaemonReq *request) {
  const IpcMessageHeader *msg = request->Message();
  if (msg->size < kEndMinimum) {
    if (door_event_due(request->Con(), "SESSIONINTERRUPT")) {
      EventLogArg reason("Reason", "SESSIONINTERRUPT");
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventBadRequest, &reason);
    }
    return;
  }
  const u32 session_id = word(msg, 8);
  if (session_id == 0) return;
  qor_rwlock_wrlock(scan_sessions_lock);
  ScanSessionSlot *slot = session_slot_of(word(msg, 7), session_id);
  if (!slot || !may_control(slot, request->Con())) {
    qor_rwlock_unlock(scan_sessions_lock);
    return;
  }
  bool notify = false;
  switch (word(msg, 6)) {
    case 0:
      if (slot->engine_session) {
        // The stop comes before the wake-up, so a scan waiting in pause_point_callback returns to
        // an engine that has already been told to stop.
        session_engine_call(kEngineStopScan, &slot->engine_session, nullptr);
        qor_event_set(scan_sessions_pause, slot->index);
      }
      break;
    case 1:
      // A running scan is only asked to pause: it goes on to its next pause point, where
      // pause_point_callback sets SESSION_PAUSED and does its own broadcast. With no scan running
      // the session is marked paused at once, and a second pause then changes nothing.
      if (slot->state & SESSION_SCANNING) {
        slot->state |= SESSION_PAUSE_ASKED;
        if (slot->engine_session) session_engine_call(kEnginePause, &slot->engine_session, nullptr);
      } else if (!(slot->state & SESSION_PAUSED)) {
        slot->state |= SESSION_PAUSED;
        notify = true;
      }
      break;
    case 2:
      // Clearing both flags also withdraws a pause that was asked for but not yet reached.
      // SESSION_SCANNING stays, as the scan goes on.
      slot->state &= ~(SESSION_PAUSE_ASKED | SESSION_PAUSED);
      qor_event_set(scan_sessions_pause, slot->index);
      notify = true;
      break;
    default:
      break;
  }
  qor_rwlock_unlock(scan_sessions_lock);
  if (notify) scan_activity_broadcast();
}

void handle_session_end_all(DaemonCon *con) {
  // The check matters because end_sessions takes a null con to mean every open session.
  if (con) end_sessions(con, false);
}

void sessions_end_all() {
  // The count leaves out sessions whose slots are still held by running scans;
  // session_scan_finished frees those later.
  const int ended = end_sessions(nullptr, true);
  if (ended)
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%i scans on finish", ended);
}

void SessionEndCloseSocketCallback::OnClose(DaemonCon *con, CRQueue *queue) {
  // Without a queue or an open session there is nothing to ask for. The request is a bare header
  // of six words, hence the size 24, and its handling leads to handle_session_end_all for con.
  if (!queue || con->SessionCount() == 0) return;
  const u32 words[6] = {24, IPC_MSG_SESSION_END_ALL, 0, CLIENT_ID_DAEMON, 0, 0};
  auto *request = new DaemonReq(con, words, sizeof words, nullptr, nullptr, 0,
                                daemon_next_sequence(), 0);
  queue->Enqueue(request, 0, false);
}
