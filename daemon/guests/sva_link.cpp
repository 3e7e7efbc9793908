// The guest-protection plug-in: the "plugins.sva" observer with the agent's
// TCP port in chain "trov", the agent's start predicate and the status
// intervals, and request 104 relayed to the management agents.
#include "daemon/guests/sva_link.h"

#include <cstring>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/guests/agents.h"
#include "daemon/guests/status_timers.h"
#include "daemon/mgmt/config_observers.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/mdm_task_status.h"
#include "daemon/protect/iptables.h"
#include "daemon/protect/trov_chain.h"
#include "daemon/settings/json_path.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

// Keeps the guest-protection settings in step with the configuration and passes command results
// from guests on as task statuses. ce_sva_attach prepares the packet-filter chain and then
// attaches the observer, whose callback ce_sva_changed opens the configured port and sets the
// status timers; ce_sva_release undoes this. The getters read sva_observer, each taking a snapshot
// and dropping it again. sva_machine_cmd_resp stands apart: it uses no observer and depends only
// on the message.
CERefCounter<CESva> *sva_observer = nullptr;

namespace {

constexpr const char *kPath = "plugins.sva";

enum : u32 {
  kReplaceFailedEvent = 0x15100181,
  kCreateFailedEvent = 0x15100182,
  kDeleteFailedEvent = 0x15100183,
  kShortMessageEvent = 0x1510007B,
  kGuestFinalFailedCode = 0x15100176,
};

constexpr u32 kCommandResultMinimum = 48;
constexpr u32 kGuestCommandKind = 2;

// Only an appliance's scanner process changes the packet filter.
bool packet_filter_applies() { return itype_is_appliance(1) && ug_is_daemon_process != 1; }

void report(u32 event) {
  EventLogArg chain("Chain", "trov");
  EventLogArg table("Table", "filter");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &chain, &table);
}

i64 integer_at(json_t *root, const char *path) {
  return json_get_integer_checked(json_path_get(root, path));
}

template <typename Member>
i64 snapshot_value(Member member) {
  // The observer must be attached, as there is no null test here. The value is read before Unref,
  // since the snapshot may go with that reference.
  CESva *snapshot = sva_observer->Get();
  const i64 value = snapshot->*member;
  snapshot->Unref();
  return value;
}

u32 word(const IpcMessageHeader *msg, unsigned n) { return ipc_msg_word(msg, n); }

// The task statuses of results 4 and 5: running, then the guest's final
// status, in one document.
void send_final_status(const mdm_command_t *cmd, u32 error_code) {
  // Starts null and is filled by both calls, so the two statuses travel together and in this
  // order; it is freed here after the broadcast.
  PListNode *document = nullptr;
  mdm_add_task_status(&document, cmd, MDM_TASK_RUNNING, 0);
  mdm_add_task_status(&document, cmd, MDM_TASK_GUEST_FINAL, error_code);
  mdm_broadcast_plist(&document, cmd->client_id, 0, 0);
  plist_ptr_free(&document);
}

}  // namespace

CESva::CESva(const char *path) : CEJsonPathObserver(path) {
  sva_epsec_port = static_cast<i32>(integer_at(Value(), "epsec_port"));
  // The dots step into nested objects: msg_mdm_intervals, then protection_status, then the value.
  sva_protection_min_repeat =
      integer_at(Value(), "msg_mdm_intervals.protection_status.min_repeat_time");
  sva_protection_max_repeat =
      integer_at(Value(), "msg_mdm_intervals.protection_status.max_repeat_time");
  sva_policy_repeat = integer_at(Value(), "msg_mdm_intervals.policy_status.repeat_time");
}

bool sva_input_jump_rule_match(const iptables_rule *rule, void *) {
  // Either field of a rule may be null, and strcmp must not be given null.
  return rule->chain && strcmp(rule->chain, "INPUT") == 0 && rule->target &&
         strcmp(rule->target, "trov") == 0;
}

int ce_sva_changed(void *, CESva *new_snapshot, CESva *) {
  // Without a new snapshot the port rule and the timer periods stay as they were.
  if (!new_snapshot) return 0;
  // A failed port rule is only logged; the timers below are set all the same.
  if (packet_filter_applies() &&
      trov_chain_accept(TROV_CHAIN_GUESTS, "tcp", new_snapshot->sva_epsec_port) != 0)
    report(kReplaceFailedEvent);
  // From the new snapshot itself: while attaching, the observer is not
  // stored yet.
  vm_policy_timers_set_periods(new_snapshot->sva_policy_repeat,
                               new_snapshot->sva_protection_min_repeat,
                               new_snapshot->sva_protection_max_repeat);
  return 0;
}

void ce_sva_attach() {
  // On other installation types the observer stays null, so sva_agent_enabled answers false and
  // ce_sva_release does nothing.
  if (!itype_has_sva(1)) return;
  // The chain has to exist before the observer is attached, because attaching already runs
  // ce_sva_changed, which puts the port rule into it.
  if (packet_filter_applies()) {
    if (trov_chain_create(TROV_CHAIN_GUESTS) == 255) report(kCreateFailedEvent);
    if (trov_chain_jump() != 0) report(kCreateFailedEvent);
  }
  ce_observer_attach(&sva_observer, kPath, ce_sva_changed);
}

void ce_sva_release() {
  if (!sva_observer) return;
  // The reverse of attaching: once the observer is gone, no configuration change can add a rule to
  // the chain being released.
  ce_observer_release(&sva_observer);
  if (packet_filter_applies() && trov_chain_release(TROV_CHAIN_GUESTS) != 0)
    report(kDeleteFailedEvent);
}

bool sva_agent_enabled() {
  if (!sva_observer) return false;
  CESva *snapshot = sva_observer->Get();
  // Stays false when the lookup stores nothing.
  bool enabled = false;
  json_get_bool_checked(json_object_get(snapshot->Value(), "enabled"), &enabled);
  snapshot->Unref();
  return enabled;
}

// Unlike sva_agent_enabled, the three interval getters do not test for a missing observer, so call
// them only between attach and release.
i64 sva_policy_status_interval() { return snapshot_value(&CESva::sva_policy_repeat); }
i64 sva_protection_status_min_interval() {
  return snapshot_value(&CESva::sva_protection_min_repeat);
}
i64 sva_protection_status_max_interval() {
  return snapshot_value(&CESva::sva_protection_max_repeat);
}

void sva_machine_cmd_resp(DaemonCon *, const IpcMessageHeader *msg) {
  // 48 bytes are words 0 to 11, and word 11 is the highest one read below.
  if (msg->size < kCommandResultMinimum) {
    EventLogArg reason("Reason", "MessageSVAMachineCmdResp");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kShortMessageEvent, &reason);
    return;
  }
  if (word(msg, 10) != kGuestCommandKind) return;
  // Words 6 and 8 are offsets of strings within the message, not the strings themselves.
  const mdm_command_t cmd{ipc_msg_get_string(msg, word(msg, 6)),
                          ipc_msg_get_string(msg, word(msg, 8)), word(msg, 9)};
  // Without a command identifier there is no task to report on, so the result is dropped without
  // an event.
  if (!cmd.command_uuid) return;
  switch (word(msg, 11)) {
    case 0:
      mdm_send_task_status(&cmd, MDM_TASK_FINISHED, 0);
      break;
    case 2:
      mdm_send_task_status(&cmd, MDM_TASK_RUNNING, 0);
      break;
    case 3:
      mdm_send_task_status(&cmd, MDM_TASK_FAILED, 0);
      break;
    // Results 4 and 5 send the same pair of statuses and differ only in the error code of the
    // second.
    case 4:
      send_final_status(&cmd, kGuestFinalFailedCode);
      break;
    case 5:
      send_final_status(&cmd, 0);
      break;
    // Other values, 1 among them, send nothing.
    default:
      break;
  }
}
