// The daemon's side of the guest-protection agent ("sva", client 0x2000116):
// its settings ("plugins.sva": the endpoint-security TCP port opened in
// chain "trov" and the guests' status intervals), message 103 by which the
// daemon hands the agent a guest's policy, a scan or a synchronisation, and
// request 104 by which the agent reports a guest command's outcome.
//
// Message 103: 21 header words (84 bytes), then the texts. Words 0-5 the
// common header {length, 103, cookie, 0x2000120, 0, 0}; word 10 the command
// (1 policy, 2 scan, 6 sync); a text word holds the text's byte offset from
// the message start, 0 when absent; a block of texts is two words, its
// offset and its count (0, 0 when empty).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/ce_observer.h"
#include "daemon/mgmt/mdm_document.h"
#include "ipc/guest_machine.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/types.h"

class DaemonCon;
struct iptables_rule;

class CESva : public CEJsonPathObserver {
 public:
  // Each member must be there as a JSON integer (else the process ends).
  explicit CESva(const char *path);

  i32 sva_epsec_port;              // "epsec_port", low 32 bits
  i64 sva_protection_min_repeat;   // ms
  i64 sva_protection_max_repeat;   // ms
  i64 sva_policy_repeat;           // ms
};

// The observer; none where the install type has no guest protection.
extern CERefCounter<CESva> *sva_observer;

// In an appliance's scanner process, the accept rule for the snapshot's
// port in chain "trov" (event 0x15100181 when it cannot be written); in
// every process the status timers take the snapshot's periods. Always 0.
int ce_sva_changed(void *user, CESva *new_snapshot, CESva *old_snapshot);
// True for the jump from INPUT to chain "trov".
bool sva_input_jump_rule_match(const iptables_rule *rule, void *arg);

// The snapshot's intervals (ms); the observer must exist.
i64 sva_policy_status_interval();
i64 sva_protection_status_min_interval();
i64 sva_protection_status_max_interval();

enum : u32 {
  SVA_MESSAGE = 103,
  SVA_HEADER_WORDS = 21,
  SVA_HEADER_SIZE = SVA_HEADER_WORDS * 4,
};

enum SvaCommand : u32 {
  SVA_COMMAND_POLICY = 1,
  SVA_COMMAND_SCAN = 2,
  SVA_COMMAND_SYNC = 6,
};

// Writes header (word 0 completed with the payload's length) and payload to
// every connection of the guest-protection agent -> true when none matched
// (the message is dropped).
bool sva_agent_send(const u32 header[SVA_HEADER_WORDS], buffer *payload);

// Texts handed to the guest agents as one ordered set; the views refer to
// the caller's texts.
using SvaTextSet = std::set<std::string_view>;

// An optional named 32-bit value of a policy message.
struct SvaNamedValue {
  const char *name;
  u32 value;
};

// out = {value, list block offset, list count, set block offset, set
// count}: each block collected apart, then appended in one piece (an empty
// one adds nothing and gets offset 0).
void sva_message_add_string_sets(u32 header_size, buffer *payload, u32 out[5], u32 value,
                                 const std::vector<std::string> *items, const SvaTextSet *set);

// Command 1: the guest's policy (scanner switch, the texts, the number
// heading the policy section, the exclusion paths and the clean-file cache
// size), to the agent (cookie: who asked; 0 all).
void sva_send_policy(const sva_machine_info_t *machine, bool scanner_enabled,
                     const std::vector<std::string> *items, u32 section_head,
                     const SvaTextSet *excludes, u32 cache_size, u32 cookie,
                     const SvaNamedValue *extra);
// Command 6: asks the agent to synchronise with the two texts (none: absent).
void sva_send_sync_command(u32 cookie, const char *first, const char *second);
// Command 2: a management scan of the guests -> true when no agent
// connection took it.
bool sva_send_scan_command(const mdm_command_t *cmd, const char *profile, bool readonly,
                           const std::vector<std::string> &targets, const SvaTextSet *excludes,
                           u32 cookie);

// Request 104: the outcome of a command forwarded to a guest, relayed as its
// task statuses to the command's client. con may be none (an ended scan
// session reports its guest command); nothing is ever replied.
void sva_machine_cmd_resp(DaemonCon *con, const IpcMessageHeader *msg);
