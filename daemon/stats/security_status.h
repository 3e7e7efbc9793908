// The protection status: one 64-bit word summing up whether scanning runs
// and acts, whether updates are current or waiting, presentation mode and
// the management agent's presence; pushed to desktop clients and consoles
// as message 2052 and announced to the management agent as status items.
// Agents set bits of the machine status with request 2053.
#pragma once

#include <mutex>

#include "daemon/core/daemon_reply.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// Low word bits.
enum : u32 {
  SECURITY_NO_UPDATE_TASK = 0x2,
  SECURITY_ONACCESS_ACTIVE = 0x4,
  SECURITY_ONDEMAND_ALL_ACT = 0x8,
  SECURITY_ONDEMAND_SOME_ACT = 0x10,
  SECURITY_TAKES_ACTION = 0x20,
  SECURITY_PRODUCT_UPDATE = 0x8000,
  SECURITY_SYSTEM_UPDATES = 0x10000,
  SECURITY_VDB_OUT_OF_DATE = 0x40000,
  SECURITY_VDB_OLDER = 0x80000,
  SECURITY_SCANNING_OFF = 0x100000,
  SECURITY_UPDATES_PAUSED = 0x10000000,
  SECURITY_PRESENTATION = 0x20000000,
  SECURITY_AGENT_MISSING = 0x80000000,
};

// Flags of security_status_update.
enum : u32 {
  SECURITY_NOTIFY_ON_CHANGE = 0x1,
  SECURITY_ANNOUNCE_TO_AGENT = 0x2,
  SECURITY_SEND_TO_GUI = 0x4,
  SECURITY_NOTIFY_ALWAYS = 0x8,
  SECURITY_SEND_TO_SYSCON = 0x10,
};

// The word (low half first) and its lock.
extern u64 security_status;
extern std::mutex security_status_lock;

// What the word is computed from, each as the step that reads it found it.
struct SecurityStatusFacts {
  bool scanning;                 // an engine is loaded and scanning is enabled
  bool product_update_waiting;   // offered and found
  bool system_updates_waiting;   // offered and found
  bool onaccess_feature;         // "features.onaccess.enabled"
  bool onaccess_active;
  bool proxy_offered;
  bool proxy_web_action_zero;
  bool proxy_mail_action_zero;
  bool ondemand_feature;         // "features.ondemand.enabled"
  bool command_line_action_zero;
  bool ondemand_profile_acting;  // some on-demand profile has action 0
  bool ondemand_profile_passive; // some on-demand profile has another action
  bool engine_checked;           // the install type has the scanner and one is loaded
  u32 engine_capabilities;       // of the flags 0x1, 0x100, 0x400, 0x800
  bool update_task_missing;      // scheduled updates offered, a scheduler without one
  bool updates_paused;
  bool agent_missing;            // guests protected and the agent's bit set
  u32 vdb_age_state;
  bool presentation;             // the feature on and the mode active
};

// The word of facts.
u64 security_status_compute(const SecurityStatusFacts &facts);

// Recomputes the word and, when flags ask (see above), announces it.
void security_status_update(u32 flags, DaemonCon *con);
// How often the word was asked to be recomputed in this process.
u32 security_status_update_count();

// Message 2052 with the word to con, or to every desktop client or console.
void security_status_send(DaemonCon *con, u32 low, u32 high);
void security_status_send(DaemonDest dest, u32 low, u32 high);
// 2052: the word to con.
void security_status_request(DaemonCon *con, const IpcMessageHeader *msg);
// 2053 from the management agent: new machine-status bits under masks,
// applied once per sequence number.
void machine_status_request(DaemonCon *con, const IpcMessageHeader *msg);
// The machine status (low half first); the agent-missing bit starts set.
u64 machine_status_get();
// Watches the close of a management agent's connection (others: nothing).
void mdm_close_callback_install(DaemonCon *con);

// The product category of the install type, computed once.
int status_product_category();
