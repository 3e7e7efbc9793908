// trov_scache: the scan-cache server program. It runs as the daemon's agent:
// takes its settings from the configuration engine, follows their changes,
// serves the datagram protocol and reports its counters every half second.
#include <poll.h>

#include <cstdio>

#include "engine/translate/module_wrappers_install.h"
#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "ipc/run_loop.h"
#include "platform/accounts.h"
#include "platform/app_startup.h"
#include "platform/cmdline.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/signal_timer.h"
#include "platform/strformat.h"
#include "platform/translate.h"
#include "scache/apply.h"
#include "scache/holder.h"
#include "scache/logging.h"
#include "scache/program.h"

namespace {

constexpr u32 kEventNoSettings = 0x151000AA;
constexpr int kConnectTries = 6;
constexpr long kTickNanoseconds = 500000000;

// Every option of this program is a common one.
void on_option(unsigned id, const cmdline_option *, const char *value, void *context) {
  cmdline_handle_common_option(id, value, static_cast<const cmdline_context *>(context));
}

void parse_command_line(int argc, char **argv) {
  const cmdline_option options[] = {
      {0, nullptr, nullptr, translate_ids("IDUS_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, translate_ids("IDUS_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr,
       translate_ids("IDUS_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  cmdline_context ctx{argc,
                      argv,
                      options,
                      nullptr,
                      translate_ids("IDUS_SCACHE_DESC|${ProductName} Scan Cache"),
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
  cmdline_parse(argc, argv, options, on_option, &ctx);
}

// From then on lines go to the day's file in the restricted user's folder
// of the log directory (the rest of it is root's); without an install
// table they stay on standard error.
void use_file_logger() {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs || !dirs->slot[INSTALL_DIR_ELOG]) return;
  char pattern[4096];
  StrPrintf(pattern, sizeof pattern, "%s/%s/%s", dirs->slot[INSTALL_DIR_ELOG], kUserFolder,
            "scache-%Y%m%d.log");
  ScanCache::logging.SetLogger(new ScanCache::FileLogger(pattern));
}

[[noreturn]] void settings_unreadable() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoSettings);
  exit(kScacheExitBadSettings);
}

void read_and_apply_settings() {
  scache_settings *settings = scache_settings_read();
  if (!scache_settings_usable(settings)) {
    scache_settings_free(settings);
    settings_unreadable();
  }
  scache_settings_apply(settings);
}

// Writes what is queued on the connection now: the loop no longer runs.
void flush_now(LoopSocket *socket) {
  for (int tries = 0; tries < 50 && socket->PendingWriteBytes() > 0 && !socket->IsClosed();
       ++tries) {
    pollfd ready{static_cast<int>(socket->Fd()), POLLOUT, 0};
    if (poll(&ready, 1, 100) > 0) socket->OnWritable();
  }
}

int run() {
  int fd = daemon_connect(kConnectTries, 1);
  if (fd < 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoSettings);
    return kScacheExitUnavailable;
  }
  rpc_agent_create(zorvs_itype && zorvs_itype->ce_product ? zorvs_itype->ce_product : "",
                   kScacheComponentId, kScacheComponentName);

  ERunLoop *loop = run_loop_get(0);
  scache_loop = loop;
  auto *daemon = new ELoopSocket(fd, LOOP_SOCKET_CONNECTED);
  scache_daemon = daemon;
  daemon->Start(scache_daemon_handler, nullptr);

  // The timer owns its pipe; the loop socket only watches the read end.
  signal_timer *timer = signal_timer_create(nullptr, nullptr);
  auto *tick = new ELoopSocket(signal_timer_get_fd(timer),
                               LOOP_SOCKET_CONNECTED | LOOP_SOCKET_PLAIN_IO |
                                   LOOP_SOCKET_NOTIFY_ONLY | LOOP_SOCKET_BORROWED_FD);
  tick->Start(scache_tick_handler, nullptr);
  signal_timer_set(timer, 0, kTickNanoseconds);

  scache_install_signals();
  read_and_apply_settings();
  event_log_open_daemon(kScacheComponentName, static_cast<u32>(scache_cfg->syslog_class),
                        nullptr);
  ipc_subscribe_settings(daemon, kScacheComponentId, kScacheComponentName, 0,
                         kScacheSettingsPath);

  while (!scache_stop_flag) loop->Run();

  signal_timer_stop(timer);
  if (scache_subscription_id) {
    ipc_unsubscribe_settings(daemon, kScacheComponentId, kScacheComponentName, 0,
                             scache_subscription_id);
    flush_now(daemon);
  }
  scache_daemon = nullptr;
  daemon->CloseFd();
  daemon->Unref();
  scache_server_stop_and_delete();
  tick->StopRead();
  tick->CloseFd();
  tick->Unref();
  signal_timer_free(timer);
  scache_settings_free(scache_cfg);
  scache_cfg = nullptr;
  scache_loop = nullptr;
  rpc_api_destroy();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  drop_to_real_identity();
  module_wrappers_install();
  app_startup(argv[0], 1, 1, "", nullptr, 0);
  parse_command_line(argc, argv);
  use_file_logger();
  return run();
}
