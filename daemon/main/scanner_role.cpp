// The scanner role: checks what it needs as its configured user, publishes
// the discovery block (one scanner at a time), starts the engine and the
// second wave of observers, listens, runs the main loop and, once that
// returns, takes down the observers and the engine.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/discovery_block.h"
#include "daemon/core/launch_log.h"
#include "daemon/core/scan_sessions.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/core/scanner_keys.h"
#include "daemon/stats/status_services.h"
#include "daemon/main/daemon_startup.h"
#include "daemon/main/engine_start.h"
#include "daemon/main/scanner.h"
#include "daemon/observers/ce_general.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/onaccess/local_volumes.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/services/process_info.h"
#include "daemon/services/shm_pool.h"
#include "engine/host/engine_api_version.h"
#include "modules/confeng/settings_store.h"
#include "platform/accounts.h"
#include "platform/event_log.h"
#include "platform/heap_policy.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/qor_sync.h"
#include "platform/signals.h"
#include "platform/translate.h"

namespace {

constexpr int kPoolSlots = 128;
constexpr u32 kPoolSlotSize = 0x10000;
constexpr int kEngineStartedEvent = 24;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kBlockOwnedEvent = 0x15100009;
constexpr u32 kNoUtf16Event = 0x15100049;
constexpr u32 kNoSocketPathEvent = 0x1510007F;
constexpr u32 kSelfStopEvent = 0x151000DE;
constexpr u32 kThreadKeyEvent = 0x151000FD;

// The scanner holds a descriptor for every client connection, and clients
// pass descriptors of the objects to scan: the soft limit a service manager
// leaves (often 1 024) would be reached long before the resource table's
// bounds are. Raised as far as the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, "warning",
                     "Cannot raise the descriptor limit to %llu: %s",
                     static_cast<unsigned long long>(limit.rlim_max), strerror(errno));
  }
}

void stop_before_start() {
  if (!stop_scan_process) return;
  if (raise(SIGSTOP) != 0) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSelfStopEvent, &reason);
    _exit(71);
  }
}

// The text converter must work for the configured user, who runs the scans.
void check_text_converter(CEGeneral *general) {
  set_effective_ids(static_cast<uid_t>(general->uid), static_cast<gid_t>(general->gid));
  const char *missing = utf16_converter_check();
  if (missing) {
    EventLogArg reason("Reason", missing);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoUtf16Event, &reason);
    _exit(71);
  }
  set_effective_ids(0, 0);
}

void create_thread_keys() {
  if (scanner_keys_create()) return;
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kThreadKeyEvent, &reason);
  _exit(71);
}

void publish_discovery_block(CEGeneral *general) {
  const char *sock_path = ce_general_sock_path(general);
  if (!sock_path || !*sock_path) {
    EventLogArg param("Param", "sock_path");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoSocketPathEvent, &param);
    _exit(64);
  }
  char image[DAEMON_BLOCK_SIZE];
  discovery_block_image(image, sock_path, ce_general_language(general), getpid());
  if (shm_block_publish(image) == 1) {
    EventLogArg process("Process", "trov_daemon");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kBlockOwnedEvent, &process);
    _exit(64);
  }
}

void create_state_lock(const install_dirs *dirs) {
  snprintf(ug_zorvs_daemon_schedfile_deferredtasks, sizeof ug_zorvs_daemon_schedfile_deferredtasks,
           "%s/sched_defer.dat", dirs->slot[INSTALL_DIR_ELOG]);
  daemon_state.lock = qor_rwlock_create();
  if (!daemon_state.lock) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    _exit(71);
  }
  signal_install(SIGPIPE, SIG_IGN, 1);
}

// Guest scans pass file data through the pool, which the configured user
// owns so that the scans reach it.
void create_slot_pool() {
  if (!zorvs_itype->use_shared_memory_scan) return;
  CEGeneral *general = ce_general->Get();
  set_effective_ids(static_cast<uid_t>(general->uid), static_cast<gid_t>(general->gid));
  static shm_pool pool;
  shm_pool_init(&pool, kPoolSlots, kPoolSlotSize);
  ug_shm_pool = &pool;
  set_effective_ids(0, 0);
  general->Unref();
  shm_block_set_pool_name(pool.segment_id_text);
}

void shut_down() {
  launch_log("threads stop");
  // The watches' messages read the settings, which go next.
  rpc_watches_stop();
  if (ug_shm_pool) {
    shm_pool_destroy(ug_shm_pool);
    ug_shm_pool = nullptr;
  }
  if (zorvs_itype->cloud_enabled) local_volumes_free();
  launch_log("config deinit");
  ce_config_deinit();
  launch_log("scanner destroy");
  scanner_engine_destroy();
  launch_log("scanner stop");
}

}  // namespace

int scanner_main(u32 module_check_result) {
  launch_log("scanner start");
  raise_descriptor_limit();
  stop_before_start();
  CEGeneral *general = ce_general->Get();
  check_text_converter(general);
  create_thread_keys();
  publish_discovery_block(general);
  set_real_ids(static_cast<uid_t>(general->uid), static_cast<gid_t>(general->gid));
  general->Unref();
  create_state_lock(ug_install_dirs);
  if (ug_zorvs_scanner) {
    scanner_engine_start(module_check_result);
    create_slot_pool();
  }

  launch_log("config init");
  ce_config_init();
  srandom(static_cast<unsigned>(time(nullptr)));
  const int listen_fd = scanner_socket_open();
  scom_engine_event(kEngineStartedEvent);
  log_module_versions();
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug",
                   translate_ids("IDUS_ANTIVIRUS_SCANNER_API_VERSION|Antivirus scanner using API, "
                                 "version %s"),
                   engine_api_version());
  if (zorvs_itype->cloud_enabled) local_volumes_build();
  session_table_init();

  // The start has run on its settings: they are the last good generation.
  SettingsStore(ug_install_dirs->slot[INSTALL_DIR_EETC]).TakeGeneration();
  heap_policy_start_done();
  launch_log("threads start");
  scanner_main_loop(listen_fd);
  shut_down();
  return 0;
}
