// The "plugins.fac" observer, what is read from its snapshot, and the
// on-access agents that run on it.
#include "daemon/onaccess/fac_observers.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/settings/json_path.h"
#include "daemon/stats/collector_events.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_record.h"
#include "ipc/ipc_catalogue.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "schema/settings_bounds.h"

namespace {

constexpr u32 kReplyHeaderSize = 44;
constexpr u32 kRtpEnabled = 13;
constexpr u32 kRtpDisabled = 14;
constexpr u32 kNoMemoryEvent = 0x14100002;

class CEFac : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEFac> *ce_fac = nullptr;

bool onaccess_offered() { return runtime_settings_get_bool("features.onaccess.enabled", false); }

bool flag_at(const CEJsonPathObserver *fac, const char *path) {
  bool on = false;
  json_get_bool_checked(json_path_get(fac->Value(), path), &on);
  return on;
}

bool agent_enabled(const CEJsonPathObserver *fac) {
  return flag_at(fac, "settings.enabled") && onaccess_offered();
}

// The on-access agents' connections that asked for their settings. Once an
// agent ran and none is connected any more, nothing guards the files: the
// protection counts as off until an agent asks again.
std::mutex agents_lock;
std::set<const DaemonCon *> agents;  // under agents_lock
bool agents_gone = false;            // under agents_lock

bool agents_gone_now() {
  const std::lock_guard<std::mutex> hold(agents_lock);
  return agents_gone;
}

bool protection_active(const CEJsonPathObserver *fac) {
  return agent_enabled(fac) &&
         json_path_get_int_checked(fac->Value(), "profile.settings.action_av.action") == 0 &&
         flag_at(fac, "settings.scanner_enabled") && !agents_gone_now();
}

// The strings of the array at path joined with ':'.
std::string joined(const CEJsonPathObserver *fac, const char *path) {
  std::string text;
  const json_t *list = json_path_get(fac->Value(), path);
  size_t index;
  const json_t *item;
  json_array_foreach(list, index, item) {
    const char *element = nullptr;
    json_get_string_checked(item, &element);
    if (index) text += ':';
    text += element;
  }
  return text;
}

// The snapshot held for one question.
class Held {
 public:
  Held() : fac_(ce_fac_get()) {}
  ~Held() {
    if (fac_) fac_->Unref();
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  const CEJsonPathObserver *get() const { return fac_; }

 private:
  CEJsonPathObserver *fac_;
};

int changed(void *user, CEFac *now, CEFac *before) { return fac_settings_changed(user, now, before); }

[[noreturn]] void out_of_memory() {
  event_log_write(static_cast<int>(0x80000000u), EVENT_CLASS_ERROR, kNoMemoryEvent, nullptr,
                  nullptr);
  abort();
}

// The settings reply for the snapshot (none: no observer) into header and
// body; word 3 is the caller's.
void build_settings_reply(const CEJsonPathObserver *fac, u32 (&header)[kReplyHeaderSize / 4],
                          buffer *body) {
  header[0] = kReplyHeaderSize;
  header[1] = IPC_MSG_FAC_SETTINGS;
  // Built in the scanner process.
  header[10] = static_cast<u32>(getpid());
  std::string include;
  std::string exclude;
  if (fac) {
    u8 *events = reinterpret_cast<u8 *>(&header[6]);
    events[0] = flag_at(fac, "settings.events.open") ? 1 : 0;
    events[1] = flag_at(fac, "settings.events.exec") ? 1 : 0;
    events[2] = flag_at(fac, "settings.events.create") ? 1 : 0;
    // Without scanning the agent has nothing to report.
    if (!flag_at(fac, "settings.scanner_enabled")) header[6] = 0;
    header[7] = static_cast<u32>(json_path_get_int_checked(fac->Value(), "settings.syslog_class"));
    include = joined(fac, "settings.ctl_incl");
    exclude = joined(fac, "settings.ctl_excl");
  }
  header[8] = ipc_payload_add_string(kReplyHeaderSize, body, include.c_str());
  header[9] = ipc_payload_add_string(kReplyHeaderSize, body, exclude.c_str());
}

// Running agents get the settings of every change as if they had asked;
// without one nothing is read.
void send_settings_to_agents(const CEJsonPathObserver *fac) {
  {
    const std::lock_guard<std::mutex> hold(agents_lock);
    if (agents.empty()) return;
  }
  u32 header[kReplyHeaderSize / 4] = {};
  header[3] = CLIENT_ID_FAC;
  buffer *body = BufferNew(256);
  if (!body) out_of_memory();
  build_settings_reply(fac, header, body);
  const u32 length = static_cast<u32>(BufferLength(body));
  DaemonBroadcastWriter(CLIENT_ID_FAC, nullptr, nullptr)
      .Send(IPC_MSG_FAC_SETTINGS, 0, header, BufferData(body), length);
  BufferFree(body);
}

// The protection state follows an agent that came or went: its status
// field and collector line, and the protection-status word with its
// notices to the management agent and the desktop clients.
void protection_changed() {
  fac_settings_reapply();
  security_status_update(SECURITY_NOTIFY_ON_CHANGE | SECURITY_ANNOUNCE_TO_AGENT |
                             SECURITY_SEND_TO_GUI,
                         nullptr);
}

// Held by an agent's connection: its end takes the agent off the list, and
// the last one's end reports the protection off at once, on the run-loop
// thread as the management agent's close does. A connection that ended
// before the agent's request was served lets go of it only when released,
// where nothing more may be sent: the list is kept right and the state
// follows at the next change.
class AgentConnection : public DaemonConCloseCallback {
 public:
  explicit AgentConnection(const DaemonCon *con) : con_(con) {}
  void OnClose(DaemonCon *, CRQueue *) override {
    if (Leave()) protection_changed();
  }
  bool Matches(const void *) override { return false; }

 protected:
  ~AgentConnection() override { Leave(); }

 private:
  // true when the last agent left now.
  bool Leave() {
    if (left_) return false;
    left_ = true;
    const std::lock_guard<std::mutex> hold(agents_lock);
    agents.erase(con_);
    const bool last = agents.empty() && !agents_gone;
    if (last) agents_gone = true;
    return last;
  }

  const DaemonCon *con_;
  bool left_ = false;
};

// An on-access agent asked for its settings on con.
void agent_asked(DaemonCon *con) {
  const ClientKind *kind = con ? con->Kind() : nullptr;
  if (!kind || kind->client_id != CLIENT_ID_FAC) return;
  bool added;
  bool returned;
  {
    const std::lock_guard<std::mutex> hold(agents_lock);
    added = agents.insert(con).second;
    returned = agents_gone;
    agents_gone = false;
  }
  if (added) con->AddCloseCallback(new AgentConnection(con));
  if (returned) protection_changed();
}

}  // namespace

void fac_observer_create(u8 flag) {
  if (!onaccess_offered()) return;
  ce_fac = new CERefCounter<CEFac>("plugins.fac", changed,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(flag)), true);
}

void fac_observer_destroy() {
  ce_observer_release(&ce_fac);
  const std::lock_guard<std::mutex> hold(agents_lock);
  agents.clear();
  agents_gone = false;
}

CEJsonPathObserver *ce_fac_get() { return ce_fac ? ce_fac->Get() : nullptr; }

int fac_settings_changed(void *, CEJsonPathObserver *now, CEJsonPathObserver *) {
  if (!onaccess_offered()) return 0;
  const bool active = protection_active(now);
  scom_rtp_event(active ? kRtpEnabled : kRtpDisabled);
  status_set_rtp_state(active ? 1 : 0);
  send_settings_to_agents(now);
  return 0;
}

void fac_settings_reapply() {
  Held fac;
  if (fac.get()) fac_settings_changed(nullptr, const_cast<CEJsonPathObserver *>(fac.get()), nullptr);
}

const char *fac_agent_type_from_settings() {
  static const char *const kKinds[] = {"fac", "kac", "preload", "dac"};
  Held fac;
  if (!fac.get() || !flag_at(fac.get(), "settings.enabled")) return nullptr;
  // The bounds table holds the kinds there are; a type outside them (a file
  // edited by hand) names no agent, and the manager leaves it down.
  const int type = json_path_get_int_checked(fac.get()->Value(), "settings.type");
  if (!settings_bound_holds("plugins.fac.settings.type", type) || type < 1 ||
      static_cast<size_t>(type) > sizeof kKinds / sizeof kKinds[0])
    return nullptr;
  return kKinds[type - 1];
}

bool fac_agent_enabled() {
  Held fac;
  return fac.get() && agent_enabled(fac.get());
}

bool fac_protection_active() {
  Held fac;
  return fac.get() && protection_active(fac.get());
}

void handle_fac_settings(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kReplyHeaderSize) return;
  u32 header[kReplyHeaderSize / 4] = {};
  header[3] = msg->component_id;
  buffer *body = BufferNew(256);
  if (!body) out_of_memory();
  {
    Held fac;
    build_settings_reply(fac.get(), header, body);
  }
  daemon_send_buffer(con, IPC_MSG_FAC_SETTINGS, 0, header, body);
  BufferFree(body);
  agent_asked(con);
}
