// Handlers of the trov_scache process. Everything runs on the loop thread;
// the signal handlers only set flags or stop the loop.
#include "scache/program.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "ipc/config_rpc.h"
#include "ipc/ipc_message.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"
#include "platform/signals.h"
#include "scache/apply.h"
#include "scache/holder.h"
#include "scache/logging.h"
#include "scache/stats_message.h"

volatile sig_atomic_t scache_stop_flag = 0;
volatile sig_atomic_t scache_stats_flag = 0;
u32 scache_subscription_id = 0;
ERunLoop *scache_loop = nullptr;
LoopSocket *scache_daemon = nullptr;

namespace {

constexpr u32 kEventDaemonClosed = 0x1510002F;

void on_sigterm(int) {
  scache_stop_flag = 1;
  if (scache_loop) scache_loop->Stop();
}

void on_sigusr1(int) { scache_stats_flag = 1; }

// Settings that do not read or are out of range leave the current ones alone.
void apply_if_usable(scache_settings *settings, const char *what) {
  if (!scache_settings_usable(settings)) {
    ScanCache::logging.warning("Ignoring %s settings that do not read or are out of range", what);
    scache_settings_free(settings);
    return;
  }
  scache_settings_apply(settings);
}

void handle_push(const IpcMessageHeader *msg) {
  const char *text = nullptr;
  if (ipc_unpack_settings_push(msg, &text, nullptr) != 0) return;
  json_t *result = json_rpc_parse_reply(text, nullptr);
  scache_settings *settings = scache_settings_from_result(result);
  json_decref(result);
  apply_if_usable(settings, "pushed");
}

}  // namespace

void scache_install_signals() {
  signal_install(SIGTERM, on_sigterm, 1);
  signal_install(SIGUSR1, on_sigusr1, 1);
}

scache_settings *scache_settings_from_result(json_t *result) {
  json_t *member = nullptr;
  if (json_unpack(result, "{s:o}", kScacheSettingsPath, &member) != 0) return nullptr;
  return scache_settings_from_json(member);
}

scache_settings *scache_settings_read() {
  json_t *result = rpc_api_screen_values_get(json_pack("[s]", kScacheSettingsPath), 0);
  scache_settings *settings = scache_settings_from_result(result);
  json_decref(result);
  return settings;
}

void scache_daemon_handler(LoopSocket *socket, long, void *) {
  for (;;) {
    if (socket->IsClosed()) {
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventDaemonClosed);
      kill(getpid(), SIGTERM);
      return;
    }
    IpcMessageHeader *msg = ipc_socket_read_message(socket);
    if (!msg) {
      if (socket->IsClosed()) continue;
      return;
    }
    if (msg->error_offset) {
      ipc_msg_release(msg);
      continue;
    }
    if (msg->id == IPC_MSG_SETTINGS_PUSH) {
      handle_push(msg);
      free(msg);
    } else if (msg->id == IPC_MSG_SUBSCRIBE) {
      // A change made after the first read and before the daemon took the
      // subscription was pushed to no one: read once more now that every
      // later change is pushed.
      if (ipc_unpack_subscribe_reply(msg, &scache_subscription_id) == 0)
        apply_if_usable(scache_settings_read(), "current");
    } else {
      free(msg);
    }
  }
}

void scache_tick_handler(LoopSocket *socket, long, void *) {
  const int fd = static_cast<int>(socket->Fd());
  char tick;
  while (read(fd, &tick, 1) < 0 && errno == EINTR) {
  }
  scache_counters counters;
  if (scache_server_counters(&counters) && scache_daemon)
    ipc_send_scache_stats(scache_daemon, kScacheComponentId, counters.fresh,
                          counters.search_total, counters.errors);
  if (scache_stats_flag) {
    if (scache_server) scache_server->Statistics(true);
    scache_stats_flag = 0;
  }
}
