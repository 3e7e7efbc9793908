// The protection status word: its computation from the product's state,
// its announcement to the management agent and the clients, the machine
// status agents set, and the watch on the management agent's connections.
#include "daemon/stats/security_status.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/core/request_queue.h"
#include "daemon/mgmt/mdm_document.h"
#include "daemon/mgmt/mdm_machines.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/stats/status_inputs.h"
#include "daemon/stats/status_message.h"
#include "daemon/stats/status_record.h"
#include "daemon/stats/status_summary.h"
#include "daemon/tasks/cpu_count.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/update/appliance_updates.h"
#include "daemon/update/update_settings.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/jsonrpc_messages.h"
#include "platform/components.h"
#include "platform/install_type.h"

// Turns the product's current state into one 64-bit word and tells others when it moves. An update
// gathers facts, computes the word from them without touching shared state, stores it under
// security_status_lock, and then announces and sends it as the flags ask. A client's request gets
// the stored word and starts no computation. The machine status is a separate value under its own
// lock, and of it only the agent-missing bit reaches the word, through the facts. Code that
// changes the machine status must release machine_status_lock before it asks for an update,
// because gathering the facts takes that lock again.
u64 security_status = 0;
std::mutex security_status_lock;

namespace {

// The last word read from a request is number 11, which ends at byte 48, so a shorter message
// cannot hold all the fields.
constexpr u32 kMachineStatusMinimum = 48;
constexpr u32 kSecurityMessageSize = 48;
constexpr u32 kProxyClient = 0x2000115;
constexpr u32 kProxyWebSubtype = 0x2030101;
constexpr u32 kProxyMailSubtype = 0x202010A;
constexpr u32 kCommandLineClient = 0x2000119;
constexpr useconds_t kNotifyPause = 100000;
constexpr u32 kVdbOutOfDate = 3;
constexpr u32 kVdbOlder = 2;

// High word bits by the engine capability they report missing.
constexpr struct {
  u32 capability;
  u32 bit;
} kCapabilityBits[] = {{0x1, 0x02000000}, {0x400, 0x10000000}, {0x100, 0x04000000},
                       {0x800, 0x20000000}};

std::atomic<u32> updates_asked{0};

std::mutex machine_status_lock;
u64 machine_status = SECURITY_AGENT_MISSING;

std::mutex category_lock;
std::atomic<int> product_category{0};

u32 low_of(u64 word) { return static_cast<u32>(word); }
u32 high_of(u64 word) { return static_cast<u32>(word >> 32); }
u64 word_of(u32 low, u32 high) { return u64{high} << 32 | low; }

bool feature_on(const char *path) { return ce_runtime && runtime_settings_get_bool(path, false); }

bool offers_scheduled_updates() {
  return zorvs_itype && (zorvs_itype->sched_tasks_server || zorvs_itype->sched_task_update_login_enabled);
}

struct OndemandActions {
  bool acting = false;
  bool passive = false;
};

// Zero sets one flag and any other action sets the other, so mixed profiles set both and an empty
// list of profiles sets neither.
void count_action(void *user, i64 action) {
  auto *actions = static_cast<OndemandActions *>(user);
  if (action == 0) {
    actions->acting = true;
  } else {
    actions->passive = true;
  }
}

// Facts whose feature is off keep the false they start with. For the action_is_zero facts false
// would read as passive, so security_status_compute looks at them only behind proxy_offered or
// ondemand_feature.
SecurityStatusFacts gather_facts() {
  const StatusScannerView &scanner = status_scanner_view();
  SecurityStatusFacts facts{};
  const bool engine = scanner.engine_loaded();
  facts.scanning = engine && scanner.scanning_enabled();
  // Each bit follows its own check and the install-type flag that offers it,
  // as the console reads them.
  facts.product_update_waiting =
      zorvs_itype && zorvs_itype->appliance_upg_enabled && package_upd_available.load() != 0;
  facts.system_updates_waiting =
      zorvs_itype && zorvs_itype->appliance_sys_upg_enabled && appl_upd_available.load() != 0;
  facts.onaccess_feature = feature_on("features.onaccess.enabled");
  facts.onaccess_active = facts.onaccess_feature && scanner.onaccess_protection_active();
  facts.proxy_offered = itype_has_protoscan(1) != 0;
  if (facts.proxy_offered) {
    facts.proxy_web_action_zero = scanner.profile_action_is_zero(kProxyClient, kProxyWebSubtype);
    facts.proxy_mail_action_zero = scanner.profile_action_is_zero(kProxyClient, kProxyMailSubtype);
  }
  facts.ondemand_feature = feature_on("features.ondemand.enabled");
  if (facts.ondemand_feature) {
    facts.command_line_action_zero = scanner.profile_action_is_zero(kCommandLineClient, 0);
    OndemandActions actions;
    scanner.ondemand_profile_actions(count_action, &actions);
    facts.ondemand_profile_acting = actions.acting;
    facts.ondemand_profile_passive = actions.passive;
  }
  // Without this condition a missing engine would leave engine_capabilities at 0 and raise all the
  // capability bits; it is reported as scanning off instead.
  facts.engine_checked = itype_has_antivirus(1) && engine;
  if (facts.engine_checked) {
    // Copies just the flags in the table that security_status_compute walks too, so a row added
    // there is both queried and reported.
    for (const auto &row : kCapabilityBits)
      if (scanner.engine_has_capability(row.capability)) facts.engine_capabilities |= row.capability;
  }
  if (offers_scheduled_updates()) {
    // The reference taken here is given back below. With no current scheduler the fact stays
    // false, so no missing task is reported.
    if (Scheduler *scheduler = scheduler_get_current()) {
      facts.update_task_missing = !scheduler->HasEnabledUpdateTask();
      scheduler->Unref();
    }
  }
  u32 until = 0;
  // The call fills until before the right side of && reads it; a pause with an end of 0 does not
  // count as one.
  facts.updates_paused = scanner.update_pause(&until) && until > 0;
  facts.agent_missing = itype_has_sva(1) && (machine_status_get() & SECURITY_AGENT_MISSING);
  // The age class follows the clock and the update settings, not only the
  // last status message.
  status_refresh_vdb_age_state();
  facts.vdb_age_state = status_get_vdb_age_state();
  facts.presentation = feature_on("features.presentation_mode.enabled") && presentation_mode_active();
  return facts;
}

// The cast holds only while the caller of status_report_items passes a PListNode as the user
// pointer, as announce does.
void add_product_info(void *list, int severity, u32 message) {
  mdm_build_product_info(static_cast<PListNode *>(list), static_cast<u32>(severity), message);
}

// The document is built and status_change_mark runs whatever the flags are;
// SECURITY_ANNOUNCE_TO_AGENT decides on the broadcast alone.
void announce(u32 flags, u32 low, u32 high) {
  PListNode items;
  status_report_items(low, high, add_product_info, &items);
  char vdb_version[24];
  get_vdb_version(vdb_version, sizeof vdb_version);
  char product_version[32];
  snprintf(product_version, sizeof product_version, "%d.%d.%d.%u", 1, 2, 5,
           zorvs_itype ? zorvs_itype->localization_version : 0);
  const PListNode category = plist_integer(status_product_category());
  const PListNode vdb = plist_string(vdb_version);
  const PListNode name = plist_string(zorvs_itype ? zorvs_itype->product_name : "");
  const PListNode version = plist_string(product_version);
  const PListNode cores = plist_integer(ug_num_proc_onln.load());
  PListNode *document = nullptr;
  mdm_plist_add_announce(&document, kMdmLocalAgentUuid, "ProtectionStatus", "ProtectionStatus",
                         &items, "ProductCategory", &category, "VirusDatabase", &vdb,
                         "ProductName", &name, "ProductVersion", &version, "NumberOfCPUCores",
                         &cores);
  if (flags & SECURITY_ANNOUNCE_TO_AGENT) mdm_broadcast_plist(&document, CLIENT_ID_ZALG2, 0, 0);
  status_change_mark();
  plist_ptr_free(&document);
}

// Closing the management agent's last connection marks it missing.
class MdmCloseCallback : public DaemonConCloseCallback {
 public:
  void OnClose(DaemonCon *, CRQueue *queue) override {
    bool marked = false;
    {
      std::lock_guard<std::mutex> hold(machine_status_lock);
      // Close callbacks have to run while the closing connection is still in the queue: 1 then
      // means that it is the last one. If the bit is already set nothing is marked, and no second
      // announcement goes out.
      if (queue && queue->FindByAppId(CLIENT_ID_MDM) == 1 &&
          !(machine_status & SECURITY_AGENT_MISSING)) {
        machine_status |= SECURITY_AGENT_MISSING;
        marked = true;
      }
    }
    if (marked)
      security_status_update(SECURITY_NOTIFY_ON_CHANGE | SECURITY_ANNOUNCE_TO_AGENT |
                                 SECURITY_NOTIFY_ALWAYS,
                             nullptr);
  }
  bool Matches(const void *) override { return false; }
};

// Reads the n-th 32-bit word counted from the start of the header, so word 6 begins at byte 24.
// The caller must have checked the message size; memcpy spares the read any demand on alignment.
u32 request_word(const IpcMessageHeader *msg, unsigned n) {
  u32 value;
  memcpy(&value, reinterpret_cast<const u8 *>(msg) + n * 4, sizeof value);
  return value;
}

}  // namespace

// Two bits start set and are only ever cleared below, while the other bits start clear and are
// only set. On-access offered but inactive, for example, turns 0x28 into 0x08.
u64 security_status_compute(const SecurityStatusFacts &f) {
  u32 low = SECURITY_ONDEMAND_ALL_ACT | SECURITY_TAKES_ACTION;
  if (!f.scanning) low |= SECURITY_SCANNING_OFF;
  if (f.product_update_waiting) low |= SECURITY_PRODUCT_UPDATE;
  if (f.system_updates_waiting) low |= SECURITY_SYSTEM_UPDATES;
  if (f.onaccess_feature) {
    if (f.onaccess_active) {
      low |= SECURITY_ONACCESS_ACTIVE;
    } else {
      low &= ~SECURITY_TAKES_ACTION;
    }
  }
  if (f.proxy_offered && (!f.proxy_web_action_zero || !f.proxy_mail_action_zero))
    low &= ~SECURITY_TAKES_ACTION;
  // With the feature on but no on-demand profile at all, neither line below about profiles
  // applies: "all act" stays set and "some act" stays clear.
  if (f.ondemand_feature) {
    if (!f.command_line_action_zero) low &= ~SECURITY_TAKES_ACTION;
    if (f.ondemand_profile_acting) low |= SECURITY_ONDEMAND_SOME_ACT;
    if (f.ondemand_profile_passive) low &= ~SECURITY_ONDEMAND_ALL_ACT;
  }
  u32 high = 0;
  if (f.engine_checked) {
    // Capabilities of 0x101 lack 0x400 and 0x800, which gives 0x10000000 | 0x20000000 =
    // 0x30000000.
    for (const auto &row : kCapabilityBits)
      if (!(f.engine_capabilities & row.capability)) high |= row.bit;
  }
  if (f.update_task_missing) low |= SECURITY_NO_UPDATE_TASK;
  if (f.updates_paused) low |= SECURITY_UPDATES_PAUSED;
  if (f.agent_missing) low |= SECURITY_AGENT_MISSING;
  if (f.vdb_age_state == kVdbOutOfDate) low |= SECURITY_VDB_OUT_OF_DATE;
  if (f.vdb_age_state == kVdbOlder) low |= SECURITY_VDB_OLDER;
  if (f.presentation) low |= SECURITY_PRESENTATION;
  return word_of(low, high);
}

void security_status_update(u32 flags, DaemonCon *) {
  // Counted before the queue is looked at, so calls that stop on the next line count as well.
  updates_asked.fetch_add(1);
  if (!crqueue) return;
  const u64 word = security_status_compute(gather_facts());
  bool changed;
  {
    // Comparing and storing under one hold of the lock lets only one of several concurrent updates
    // with the same new word see it as a change.
    std::lock_guard<std::mutex> hold(security_status_lock);
    changed = word != security_status;
    security_status = word;
  }
  // Flags 7 stop here when the word is unchanged, while flags 9 go on because they include
  // SECURITY_NOTIFY_ALWAYS. Flags with neither notify bit, such as SECURITY_SEND_TO_GUI alone,
  // store the word but send nothing.
  if (!(changed && (flags & SECURITY_NOTIFY_ON_CHANGE)) && !(flags & SECURITY_NOTIFY_ALWAYS))
    return;
  // Works on the local copy from here on, so no status lock is held during the sends or the pause.
  const u32 low = low_of(word);
  const u32 high = high_of(word);
  announce(flags, low, high);
  if (flags & SECURITY_SEND_TO_GUI) security_status_send(DaemonDest::Gui, low, high);
  if (flags & SECURITY_SEND_TO_SYSCON) security_status_send(DaemonDest::Syscon, low, high);
  // Spaces out bursts of notifications from one thread.
  usleep(kNotifyPause);
}

u32 security_status_update_count() { return updates_asked.load(); }

namespace {

// Fills four of the message's twelve words; the callers zero the array first, so the rest go out
// as 0.
void fill_security_message(u32 *header, u32 low, u32 high) {
  header[0] = kSecurityMessageSize;
  header[1] = IPC_MSG_SECURITY_STATUS;
  header[6] = low;
  header[7] = high;
}

}  // namespace

void security_status_send(DaemonCon *con, u32 low, u32 high) {
  u32 header[kSecurityMessageSize / 4] = {};
  fill_security_message(header, low, high);
  daemon_send_string(con, IPC_MSG_SECURITY_STATUS, 0, header, nullptr);
}

void security_status_send(DaemonDest dest, u32 low, u32 high) {
  u32 header[kSecurityMessageSize / 4] = {};
  fill_security_message(header, low, high);
  daemon_send_string(dest, IPC_MSG_SECURITY_STATUS, 0, header, nullptr);
}

void security_status_request(DaemonCon *con, const IpcMessageHeader *) {
  u64 word;
  {
    // The lock covers only the copy, so sending to a slow client does not hold up an update. Until
    // an update has run with a queue, the answer is 0.
    std::lock_guard<std::mutex> hold(security_status_lock);
    word = security_status;
  }
  security_status_send(con, low_of(word), high_of(word));
}

void machine_status_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kMachineStatusMinimum) return;
  const u32 value_low = request_word(msg, 6);
  const u32 value_high = request_word(msg, 7);
  const u64 sequence = word_of(request_word(msg, 8), request_word(msg, 9));
  const u32 mask_low = request_word(msg, 10);
  const u32 mask_high = request_word(msg, 11);
  {
    std::lock_guard<std::mutex> hold(machine_status_lock);
    // The stamp is checked under the lock, so accepting a sequence and applying its bits are one
    // step. A refused sequence changes nothing and starts no update.
    if (!con || !con->AcceptStamp(sequence)) return;
    // Bits in the mask come from the request and the others keep their value: status 0, value
    // 0xFFFF00FF and mask 0xF00F give 0xF.
    const u32 low = (mask_low & value_low) | (~mask_low & low_of(machine_status));
    const u32 high = (mask_high & value_high) | (~mask_high & high_of(machine_status));
    machine_status = word_of(low, high);
  }
  security_status_update(SECURITY_NOTIFY_ON_CHANGE | SECURITY_ANNOUNCE_TO_AGENT |
                             SECURITY_NOTIFY_ALWAYS,
                         nullptr);
  // Looks at the bits this request sets, not at the merged status, so a mask without the agent bit
  // still leads to a report.
  if (!(mask_low & value_low & SECURITY_AGENT_MISSING)) mdm_machine_report_status(CLIENT_ID_MDM);
}

u64 machine_status_get() {
  std::lock_guard<std::mutex> hold(machine_status_lock);
  return machine_status;
}

// The connection's kind must be set before this call; without one it returns and the close goes
// unwatched.
void mdm_close_callback_install(DaemonCon *con) {
  const ClientKind *kind = con ? con->Kind() : nullptr;
  if (!kind || kind->client_id != CLIENT_ID_MDM) return;
  con->AddCloseCallback(new MdmCloseCallback);
}

// A value of 0 means not looked up yet. The second load under the lock keeps threads that waited
// from storing again, and without an install type 0 is returned and a later call tries anew.
int status_product_category() {
  const int cached = product_category.load();
  if (cached) return cached;
  std::lock_guard<std::mutex> hold(category_lock);
  if (!product_category.load() && zorvs_itype) product_category.store(zorvs_itype->default_product);
  return product_category.load();
}
