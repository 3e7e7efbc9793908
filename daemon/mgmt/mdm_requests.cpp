// Requests 99, 100 and 4096 of the management agents and of local tools.
#include "daemon/mgmt/mdm_requests.h"

#include "daemon/core/daemon_con.h"
#include "daemon/core/client_kinds.h"
#include "daemon/logs/disklog_announce.h"
#include "daemon/mgmt/mdm_machines.h"

namespace {

// Turns raw messages into calls on the chosen machine or the command processing. Each handler
// compares the size with its minimum before it reads a word, and drops a shorter message silently.
// Texts are found through offsets that the message itself carries in its words.
constexpr u32 kStatusMinimum = 28;
// Words 0 to 9 are needed, ten of four bytes; the other two requests stop at word 6, hence 28.
constexpr u32 kAnnounceMinimum = 40;
constexpr u32 kCommandMinimum = 28;

u32 word(const IpcMessageHeader *msg, unsigned n) {
  u32 value = 0;
  daemon_msg_word(msg, n, &value);
  return value;
}

}  // namespace

void mdm_status_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kStatusMinimum || word(msg, 6) != CLIENT_ID_ZALG2) return;
  // The agent asks again: it has what it was sent on this connection.
  if (con) disklog_agent_queried(con->Number());
  mdm_machine_report_status(CLIENT_ID_ZALG2);
}

void mdm_announce_request(DaemonCon *, const IpcMessageHeader *msg) {
  if (msg->size < kAnnounceMinimum) return;
  const u32 client_id = word(msg, 6);
  const mdm_command_t cmd{ipc_msg_get_string(msg, word(msg, 9)), nullptr, client_id};
  mdm_machine_for_client(client_id)->AnnounceLog(&cmd, static_cast<int>(word(msg, 7)),
                                                 ipc_msg_get_string(msg, word(msg, 8)));
}

void mdm_command_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kCommandMinimum) return;
  mdm_process_commands(ipc_msg_get_string(msg, word(msg, 6)), con, msg);
}
