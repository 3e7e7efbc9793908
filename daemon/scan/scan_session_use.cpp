// The uses of a session's slot: the open session and each scan in it. The
// last use closes the engine session and the scan log, asks the engine to
// deliver its pending samples after a finished scan with a log, and frees
// the slot; the running-session count tells the action after the last scan.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/config/runtime_flags.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/scan/scan_session.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/stats/status_record.h"
#include "daemon/tasks/action_after_scan.h"
#include "engine/host/delivery.h"
#include "platform/install_type.h"
#include "platform/qor_event.h"
#include "platform/qor_sync.h"

namespace {

// Counts the holders of a session slot and tears the slot down when the count reaches zero.
// session_acquire finds a slot by index and id, adds a use and hands out its engine session,
// configuration and profile; session_scan_finished gives that use back through session_release.
// Slots are looked up and changed under scan_sessions_lock, while the count of running sessions
// has its own mutex. A slot left at zero uses is wiped, so a later request with its old id finds
// nothing.
constexpr u32 kEngineFinish = 2;
constexpr u32 kEngineStopScan = 3;
constexpr u32 kEngineClose = 4;
constexpr char kQuickScanProfile[] = "@Smart scan";
constexpr char kFullScanProfile[] = "@In-depth scan";
constexpr char kDeliveryFeature[] = "features.delivery_manager.enabled";
constexpr int kDeliverPending = 1;

// session_scan_finished reaches this mutex with the session lock already held, so code holding it
// must not go on to take the session lock.
std::mutex running_mutex;
u64 running_sessions = 0;

// The slot of a request's (slot, id), open and holding that session; none
// otherwise. With the session lock held.
ScanSessionSlot *open_slot(u32 index, u32 session_id) {
  // Id 0 is refused because a wiped slot holds 0 as its id.
  if (index >= kScanSessionSlots || session_id == 0) return nullptr;
  ScanSessionSlot *slot = &scan_sessions[index];
  return slot->use_count > 0 && slot->session_id == session_id ? slot : nullptr;
}

// The guest machine a release's engine calls work for.
class MachineOwner {
 public:
  explicit MachineOwner(const char *machine) { SetTsdQuarUser(0, nullptr, machine); }
  ~MachineOwner() { UnsetTsdQuarUser(); }
  MachineOwner(const MachineOwner &) = delete;
  MachineOwner &operator=(const MachineOwner &) = delete;
};

}  // namespace

// Call once per slot: two calls would add two while the release takes off one, and the count would
// not come back to zero.
void running_session_add(ScanSessionSlot *slot) {
  std::lock_guard<std::mutex> hold(running_mutex);
  ++running_sessions;
  slot->counted = true;
}

u64 running_session_count() {
  std::lock_guard<std::mutex> hold(running_mutex);
  return running_sessions;
}

ScanSessionSlot *session_slot_of(u32 index, u32 session_id) { return open_slot(index, session_id); }

bool session_release(ScanSessionSlot *slot, bool interrupted, bool last_session,
                     u32 *reply_header, buffer *reply_body) {
  MachineOwner owner(slot->machine);
  const int flag = slot->index;
  // An interruption stops the engine even when other uses remain; the teardown below still waits
  // for the last one.
  if (interrupted && slot->engine_session) {
    session_engine_call(kEngineStopScan, &slot->engine_session, nullptr);
    qor_event_set(scan_sessions_pause, flag);
  }
  // With the session open and one scan running the count is 2: the scan's end leaves 1 and returns
  // here, the close leaves 0 and goes on.
  if (--slot->use_count > 0) return false;

  if (slot->engine_session) {
    session_engine_call(kEngineFinish, &slot->engine_session, nullptr);
    session_engine_call(kEngineClose, &slot->engine_session, nullptr);
  }
  if (reply_header && reply_body && slot->scan_log)
    slot->scan_log->AppendInfoBlock(reply_header, reply_body);
  free(slot->machine);
  free(slot->command_ref);
  if (slot->con) slot->con->EndSession();
  if (slot->config) cecfg_release(slot->config);
  qor_event_clear(scan_sessions_pause, flag);

  if (!interrupted && slot->scan_log) {
    if (strcmp(slot->profile_name, kQuickScanProfile) == 0)
      status_set_last_quick_scan_log(slot->scan_log->Path());
    else if (strcmp(slot->profile_name, kFullScanProfile) == 0)
      status_set_last_full_scan_log(slot->scan_log->Path());
    // Its result changes nothing for the session.
    if (zorvs_itype && zorvs_itype->vgn_enabled &&
        runtime_settings_get_bool(kDeliveryFeature, false))
      engine_sample_delivery(ug_zorvs_scanner, kDeliverPending);
  }
  if (slot->scan_log) disklog_scan_close(slot->scan_log);

  // Of two counted sessions the first release goes from 2 to 1 silently, the second from 1 to 0
  // and triggers the action. That runs with running_mutex held, so it must not ask for the running
  // count.
  if (slot->counted) {
    std::lock_guard<std::mutex> hold(running_mutex);
    if (running_sessions > 0 && --running_sessions == 0)
      action_after_last_scan_event(last_session ? ACTION_AFTER_SCAN_LAST_INTERRUPTED
                                                : ACTION_AFTER_SCAN_LAST_ENDED);
  }
  memset(slot, 0, sizeof *slot);
  slot->index = flag;
  return true;
}

// Look at found_id, not at the result, to learn whether a use was taken: a slot without an engine
// session also returns null. config and profile are written only when a slot is found.
void *session_acquire(u32 index, u32 session_id, u32 *kind, u32 *found_id,
                      CeConfiguration **config, ScannerProfile **profile,
                      const DaemonCon *owner) {
  *kind = 0;
  *found_id = 0;
  // Most scans name no session.
  if (session_id == 0) return nullptr;
  qor_rwlock_wrlock(scan_sessions_lock);
  ScanSessionSlot *slot = open_slot(index, session_id);
  if (slot && owner && slot->con != owner) slot = nullptr;
  void *engine_session = nullptr;
  if (slot) {
    *kind = slot->kind;
    *found_id = slot->session_id;
    *config = slot->config;
    *profile = slot->profile;
    // This use keeps the returned pointers valid after the unlock, until session_scan_finished.
    ++slot->use_count;
    slot->state |= SESSION_SCANNING;
    qor_event_clear(scan_sessions_pause, slot->index);
    engine_session = slot->engine_session;
  }
  qor_rwlock_unlock(scan_sessions_lock);
  return engine_session;
}

void session_scan_finished(u32 index, u32 session_id) {
  qor_rwlock_wrlock(scan_sessions_lock);
  ScanSessionSlot *slot = open_slot(index, session_id);
  bool paused = false;
  if (slot) {
    if (slot->state & SESSION_PAUSE_ASKED) slot->state |= SESSION_PAUSED;
    slot->state &= ~SESSION_SCANNING;
    // Read before the release, which may zero the slot.
    paused = (slot->state & SESSION_PAUSED) != 0;
    session_release(slot, false, true, nullptr, nullptr);
  }
  qor_rwlock_unlock(scan_sessions_lock);
  if (paused) scan_activity_broadcast();
}
