// Presentation mode: its state machine, the observer of its settings, the
// desktop client's requests and the broadcast of every change.
#include "daemon/core/presentation_mode.h"

#include <jansson.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_con.h"
#include "ipc/ipc_catalogue.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

// Keeps one presentation status under presentation_lock. Client requests, settings changes and the
// periodic update all lead to presentation_mode_set, which reads the settings through the
// observer, lets presentation_mode_next compute the new status from its arguments alone, and
// stores the result. Logging, broadcast and status refresh follow after the unlock. A null
// observer means that the feature is absent: requests are then refused and the mode reads as off,
// so presentation_mode_attach has to come first.
constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kBroadcastSize = 28;
constexpr u32 kStatusAnnounceFlags = 7;
constexpr char kSettingsPath[] = "daemon.settings.presentation_mode";

// Adds nothing to its base but a type of its own, which the reference counter and the change
// callback are declared with.
class CEPresentationMode : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

std::atomic<CERefCounter<CEPresentationMode> *> observer{nullptr};
std::atomic<PresentationStatusRefresh> status_refresh{nullptr};
pthread_mutex_t presentation_lock = PTHREAD_MUTEX_INITIALIZER;
PresentationStatus current{PRESENTATION_OFF, 0, 0};
// current.fullscreen for readers outside the lock; it outlives the observer.
std::atomic<u32> fullscreen_flag{0};

i64 wall_clock() { return static_cast<i64>(time(nullptr)); }

void lock() {
  // A failed lock would leave the status unprotected, so the process ends instead of going on.
  if (pthread_mutex_lock(&presentation_lock) != 0) abort();
}
void unlock() {
  if (pthread_mutex_unlock(&presentation_lock) != 0) abort();
}

// json_object_get gives null for a missing key or a value that is no object, and the type checks
// are false for null. Absent settings therefore yield {-1, false}. A timeout written as 5.0 is a
// real number, not an integer, and also yields -1.
PresentationSettings settings_of(json_t *value) {
  json_t *timeout = json_object_get(value, "timeout");
  json_t *automatic = json_object_get(value, "auto_in_fullscreen");
  PresentationSettings settings{-1, json_is_true(automatic)};
  if (json_is_integer(timeout) && json_integer_value(timeout) >= 0)
    settings.timeout_minutes = json_integer_value(timeout);
  return settings;
}

bool auto_on(const PresentationStatus &s, const PresentationSettings &settings) {
  return s.fullscreen && settings.auto_in_fullscreen;
}

// The end of a requested period: on while a full-screen program runs.
void end_period(PresentationStatus *s) {
  // Zero marks that no period runs, so later timeout checks return at once. The state chosen next
  // depends on the full-screen report alone, not on auto_in_fullscreen.
  s->countdown_start = 0;
  s->state = s->fullscreen ? PRESENTATION_FULLSCREEN : PRESENTATION_EXPIRED;
}

// A requested period ends once timeout minutes have passed; with an
// invalid timeout only the periodic evaluation ends it (a request must not
// end at once).
void timeout_check(PresentationStatus *s, const PresentationSettings &settings, i64 now,
                   bool end_invalid, bool *invalid_period_ended) {
  if (s->countdown_start == 0) return;
  if (settings.timeout_minutes < 0) {
    if (!end_invalid) return;
    end_period(s);
    *invalid_period_ended = true;
    return;
  }
  if (settings.timeout_minutes == 0) return;
  // Whole minutes passed, so a huge timeout cannot overflow.
  const i64 elapsed = now - s->countdown_start;
  // With a timeout of 5, 299 seconds give 299 / 60 = 4 and the period goes on; 300 give 5 and end
  // it. A clock set back makes elapsed negative, which ends nothing.
  if (elapsed >= 0 && elapsed / 60 >= settings.timeout_minutes) end_period(s);
}

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

// Byte 24 of a well-formed request of type, or -1.
int request_byte(const IpcMessageHeader *msg, u32 type) {
  // The size test makes sure that byte 24 lies inside the message. Byte values run from 0 to 255,
  // so -1 cannot be mistaken for one.
  if (!observer.load() || msg->size < kBroadcastSize || msg->id != type) return -1;
  return reinterpret_cast<const u8 *>(msg)[24];
}

// Re-evaluates without a request, so new settings are broadcast only if they change the state.
int presentation_mode_changed(void *, CEPresentationMode *, CEPresentationMode *) {
  presentation_mode_set(PRESENTATION_UNCHANGED, PRESENTATION_UNCHANGED);
  return 0;
}

}  // namespace

PresentationClock presentation_mode_clock = wall_clock;

// Works on a copy and takes the full-screen report first, so that the mode is judged with the new
// report. A mode outside the three known values leaves the state as it is, though the report still
// counts.
PresentationStatus presentation_mode_next(const PresentationStatus &status, u8 mode, u8 fullscreen,
                                          const PresentationSettings &settings, i64 now,
                                          bool *invalid_period_ended) {
  PresentationStatus s = status;
  *invalid_period_ended = false;
  if (fullscreen != PRESENTATION_UNCHANGED) s.fullscreen = fullscreen == 1 ? 1 : 0;
  if (mode == PRESENTATION_SWITCH_OFF) {
    s.state = PRESENTATION_OFF;
    s.countdown_start = 0;
    // Switching off does not beat the automatic mode: with a full-screen program and
    // auto_in_fullscreen set, the result is on again, without a countdown.
    if (auto_on(s, settings)) s.state = PRESENTATION_FULLSCREEN;
  } else if (mode == PRESENTATION_SWITCH_ON) {
    s.state = PRESENTATION_REQUESTED;
    s.countdown_start = now;
    // Elapsed time is 0 here, below the smallest limit of one minute, and false for end_invalid
    // spares a period with an invalid timeout, so a request never ends at once.
    timeout_check(&s, settings, now, false, invalid_period_ended);
  } else if (mode == PRESENTATION_UNCHANGED) {
    switch (s.state) {
      case PRESENTATION_REQUESTED:
        timeout_check(&s, settings, now, true, invalid_period_ended);
        break;
      case PRESENTATION_OFF:
      case PRESENTATION_EXPIRED:
        if (auto_on(s, settings)) s.state = PRESENTATION_FULLSCREEN;
        break;
      // Only the end of the full-screen program leaves this state here; turning auto_in_fullscreen
      // off meanwhile does not.
      case PRESENTATION_FULLSCREEN:
        if (!s.fullscreen) s.state = PRESENTATION_OFF;
        break;
      default:
        break;
    }
  }
  return s;
}

void presentation_mode_attach(PresentationStatusRefresh refresh) {
  status_refresh.store(refresh);
  // The flag is read only at this point; a later change has no effect until the next attach.
  if (!runtime_settings_get_bool("features.presentation_mode.enabled", false)) return;
  observer.store(new CERefCounter<CEPresentationMode>(kSettingsPath, presentation_mode_changed,
                                                      nullptr, true));
}

// The pointer is cleared before the deletion, so later calls find the feature absent, and a second
// release deletes null, which does nothing.
void presentation_mode_release() { delete observer.exchange(nullptr); }

void presentation_mode_set(u8 mode, u8 fullscreen) {
  CERefCounter<CEPresentationMode> *held = observer.load();
  if (!held) return;
  CEPresentationMode *snapshot = held->Get();
  const PresentationSettings settings = settings_of(snapshot->Value());
  // A request is broadcast even if it changes nothing, so a client switching on twice hears back
  // twice.
  const bool request = mode != PRESENTATION_UNCHANGED || fullscreen != PRESENTATION_UNCHANGED;
  bool invalid_period_ended = false;
  lock();
  const u32 before = current.state;
  // Reading the old status and storing the new one under one lock keeps parallel evaluations from
  // losing each other's changes.
  current = presentation_mode_next(current, mode, fullscreen, settings, presentation_mode_clock(),
                                   &invalid_period_ended);
  fullscreen_flag.store(current.fullscreen);
  const bool active =
      current.state == PRESENTATION_REQUESTED || current.state == PRESENTATION_FULLSCREEN;
  // Seven words make the 28 bytes, and the last one starts at byte 24. Active with full screen
  // gives 0x101, stored on a little-endian machine as the bytes 1, 1, 0, 0.
  u32 header[7] = {kBroadcastSize,
                   IPC_MSG_PRESENTATION_MODE,
                   0,
                   0,
                   0,
                   0,
                   (active ? 1u : 0u) | (current.fullscreen << 8)};
  const bool announce = request || current.state != before;
  // Unlocked before the calls below: a refresh that asks presentation_mode_active would otherwise
  // block on the lock its own thread holds.
  unlock();
  if (invalid_period_ended)
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, "presentation",
                     "Presentation mode ended: %s holds no valid \"timeout\"", kSettingsPath);
  if (announce) daemon_send(DaemonDest::Gui, IPC_MSG_PRESENTATION_MODE, 0, header, nullptr, 0, 0);
  if (const PresentationStatusRefresh refresh = status_refresh.load())
    refresh(kStatusAnnounceFlags, nullptr);
  snapshot->Unref();
}

void presentation_mode_update() {
  presentation_mode_set(PRESENTATION_UNCHANGED, PRESENTATION_UNCHANGED);
}

bool presentation_mode_active() {
  if (!observer.load()) return false;
  lock();
  const bool active =
      current.state == PRESENTATION_REQUESTED || current.state == PRESENTATION_FULLSCREEN;
  unlock();
  return active;
}

bool fullscreen_mode_active() { return fullscreen_flag.load() != 0; }

PresentationStatus presentation_mode_status() {
  if (!observer.load()) return PresentationStatus{PRESENTATION_OFF, 0, 0};
  lock();
  const PresentationStatus status = current;
  unlock();
  return status;
}

void presentation_mode_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const int mode = request_byte(msg, IPC_MSG_PRESENTATION_MODE);
  if (mode < 0) return refuse(con, msg, "ENABLE_PRESENTATION_MODE");
  // A mode byte of 2 equals PRESENTATION_UNCHANGED and makes this a plain re-evaluation, broadcast
  // only on a change of state.
  presentation_mode_set(static_cast<u8>(mode), PRESENTATION_UNCHANGED);
}

void fullscreen_mode_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const int fullscreen = request_byte(msg, IPC_MSG_FULLSCREEN_MODE);
  if (fullscreen < 0) return refuse(con, msg, "ENABLE_FULLSCREEN_MODE");
  presentation_mode_set(PRESENTATION_UNCHANGED, static_cast<u8>(fullscreen));
}
