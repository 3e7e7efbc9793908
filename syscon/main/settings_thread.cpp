// The settings thread and the daemon-message handler. The copies are
// written here only; the screens read them on the drawing thread.
#include "syscon/main/settings_thread.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/ipc_lists.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "ipc/run_loop.h"
#include "platform/eapi.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/list.h"
#include "syscon/console_settings.h"
#include "syscon/daemon_link.h"
#include "syscon/screens/enforced.h"
#include "syscon/screens/system_update.h"
#include "syscon/widgets/console_flags.h"

namespace {

// Keeps the console's copies of the daemon's settings, counters and status current over one
// long-lived connection. loop_run_thread connects and loads the settings, then the run loop passes
// incoming messages through daemon_handler to console_handle_message. A subtree reaches its copy
// through apply_and_follow, whether it comes from the first load, the read after a subscription or
// a push. A lost connection either ends the console or is replaced, and the load and subscriptions
// are then repeated. Failures reach main through fatal_exit_code, and init_done releases the
// waiter on success and failure alike.
constexpr u32 kEventNoSettings = 0x151000AA;
constexpr u32 kEventDaemonClosed = 0x1510002F;
constexpr int kExitUnavailable = 69;
constexpr int kExitBadSettings = 65;
constexpr int kStartTries = 6;
constexpr int kReconnectTries = 10;

enum : u32 {
  MSG_STATUS = 7,
  MSG_SCACHE_STATS = 107,
  MSG_MACHINE_STATS = 120,
  MSG_SYSTEM_UPDATE = 127,
};

// Module kinds whose display name and version the guest summary shows.
constexpr u32 kScannerModuleKind = 2;
constexpr u32 kSignatureKind = 3;
// The version text runs from this byte to the end of a module record.
constexpr size_t kModuleVersionAt = 256;

// The paths whose enforcement flags follow a load of each subtree.
const char *const kSysconPaths[] = {"plugins.syscon.admin_password",
                                    "plugins.syscon.updates_enabled",
                                    "plugins.syscon.system_upd_enabled"};
const char *const kProxyPaths[] = {
    "daemon.settings.proxy.use", "daemon.settings.proxy.server.address",
    "daemon.settings.proxy.server.credentials.password",
    "daemon.settings.proxy.server.credentials.username", "daemon.settings.proxy.server.port"};
const char *const kAppliancePaths[] = {"daemon.settings.appliance.ssh_enabled",
                                       "daemon.settings.appliance.ssh_password"};
const char *const kScachePaths[] = {"plugins.scache.cache_entries", "plugins.scache.hmac_key",
                                    "plugins.scache.port"};

// Connections dropped at a reconnection, released when the thread ends.
std::vector<ELoopSocket *> retired;
// Set by stop_settings_loop or give_up; it ends both the run loop and the reconnection attempts.
std::atomic<int> stop_requested{0};
// Null until the daemon has been reached, so its users test it before calling Stop.
ERunLoop *settings_loop = nullptr;

// Indexed by tag; 0 means the daemon has not confirmed a subscription on the current connection.
u32 subscription_ids[TAG_COUNT];
// The subtrees the install type offers, decided at the start of a load and used for its request,
// its apply step and its subscriptions.
bool tag_loaded[TAG_COUNT];
// Only a strictly greater stamp replaces the machine counts.
u64 last_machine_stamp = 0;

std::mutex init_mutex;
std::condition_variable init_cond;
bool init_done = false;
// Set when the thread gave up: the code main ends the console with. The
// thread never calls exit itself, which would destroy what the drawing
// thread still uses.
std::atomic<int> fatal_exit_code{0};

void signal_init_done() {
  {
    // Setting the flag under the mutex keeps wait_settings_loaded from missing the wake-up between
    // its test and its sleep.
    std::lock_guard<std::mutex> lock(init_mutex);
    init_done = true;
  }
  init_cond.notify_all();
}

// Ends the console from the settings thread: main leaves its views and
// exits with code.
void give_up(u32 event, int code) {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event);
  // The code is stored before signal_init_done, since the waiter reads it as soon as it wakes.
  fatal_exit_code = code;
  console_terminate_flag = 1;
  stop_requested = 1;
  if (settings_loop) settings_loop->Stop();
  signal_init_done();
}

u32 word(const IpcMessageHeader *msg, unsigned n) { return ipc_msg_word(msg, n); }

// Copied byte by byte because the value need not be aligned for a u64.
u64 u64_at(const IpcMessageHeader *msg, size_t byte) {
  u64 value;
  memcpy(&value, reinterpret_cast<const char *>(msg) + byte, sizeof value);
  return value;
}

// Without an install type record, the two optional subtrees count as not offered.
bool tag_offered(SettingsTag tag) {
  if (tag == TAG_SCACHE) return zorvs_itype && zorvs_itype->scache_enabled;
  if (tag == TAG_SVA) return zorvs_itype && zorvs_itype->sva_enabled;
  return true;
}

// What follows a new subtree: its enforcement flags, then the status.
void after_apply(SettingsTag tag) {
  const char *const *paths = nullptr;
  size_t count = 0;
  switch (tag) {
    case TAG_SYSCON:
      paths = kSysconPaths, count = sizeof kSysconPaths / sizeof *kSysconPaths;
      break;
    case TAG_PROXY:
      paths = kProxyPaths, count = sizeof kProxyPaths / sizeof *kProxyPaths;
      break;
    case TAG_APPLIANCE:
      paths = kAppliancePaths, count = sizeof kAppliancePaths / sizeof *kAppliancePaths;
      break;
    case TAG_SCACHE:
      paths = kScachePaths, count = sizeof kScachePaths / sizeof *kScachePaths;
      break;
    // TAG_SVA ends here: it has no enforcement flags to request and triggers no status refresh.
    default:
      return;
  }
  if (daemon_loop_connection) request_enforced_flags(daemon_loop_connection, paths, count);
  refresh_status();
}

bool apply_and_follow(SettingsTag tag, const json_t *value) {
  // A subtree that does not apply gets no flag request and no status refresh.
  if (!apply_settings(tag, value)) return false;
  after_apply(tag);
  return true;
}

void on_module_item(void *, u32 kind, const u8 *record) {
  // Kind 2 fills row 0 and kind 3 fills row 1; other kinds are skipped.
  int row = kind == kScannerModuleKind ? 0 : kind == kSignatureKind ? 1 : -1;
  if (row < 0) return;
  // One byte longer than the field, so a version that fills it completely still ends in a zero.
  char version[IPC_STATUS_MODULE_RECORD_SIZE - kModuleVersionAt + 1] = {};
  memcpy(version, record + kModuleVersionAt, sizeof version - 1);
  set_module_info(row, module_display_name(kind), version);
}

void handle_push(const IpcMessageHeader *msg) {
  const char *text = nullptr;
  u32 subscription = 0;
  // Subscription 0 has to be refused here: it would match the entry of a tag that has no
  // subscription yet.
  if (ipc_unpack_settings_push(msg, &text, &subscription) != 0 || !text || subscription == 0)
    return;
  int tag = -1;
  for (u32 t = 0; t < TAG_COUNT; ++t)
    if (subscription_ids[t] == subscription) tag = static_cast<int>(t);
  if (tag < 0) return;
  json_t *result = json_rpc_parse_reply(text, nullptr);
  if (!result) return;
  // The member is borrowed from result, so result is released only after the subtree has been
  // applied. A failed apply is ignored here, unlike in the first load.
  apply_and_follow(static_cast<SettingsTag>(tag),
                   json_object_get(result, kSettingsPaths[tag]));
  json_decref(result);
}

// A change made after the first read and before the daemon took the
// subscription was pushed to no one: the subtree is read once more now that
// every later change is pushed.
void read_subscribed(SettingsTag tag) {
  json_t *result = rpc_api_screen_values_get(json_pack("[s]", kSettingsPaths[tag]), 0);
  // When the read fails, the copy keeps what the first load put there.
  if (!result) return;
  apply_and_follow(tag, json_object_get(result, kSettingsPaths[tag]));
  json_decref(result);
}

void handle_jsonrpc(const IpcMessageHeader *msg) {
  const char *text = nullptr;
  // Of the JSON-RPC replies, only those to the flag requests made in after_apply are used.
  if (ipc_unpack_jsonrpc_reply(msg, &text) == RPC_CLASS_VALUE_FLAGS_GET && text)
    apply_enforced_flags(text);
}

// Declared ahead because the calls form a circle: the handler reports the loss, and the
// reconnection attaches the handler to a new socket.
void on_daemon_lost();

// Drains the complete messages on the socket before returning to the loop. Each message belongs to
// this function and is freed once handled.
void daemon_handler(LoopSocket *socket, long, void *) {
  for (;;) {
    if (socket->IsClosed()) {
      on_daemon_lost();
      return;
    }
    IpcMessageHeader *msg = ipc_socket_read_message(socket);
    if (!msg) {
      // The read itself may discover the close, so the loop goes round again to reach the branch
      // that reports it.
      if (socket->IsClosed()) continue;
      return;
    }
    console_handle_message(msg);
    free(msg);
  }
}

void attach_connection(int fd) {
  auto *connection = new ELoopSocket(fd, LOOP_SOCKET_CONNECTED);
  connection->Start(daemon_handler, nullptr);
  // The pointer is published under the lock because other threads take their reference through it.
  std::lock_guard<std::mutex> lock(daemon_connection_lock);
  daemon_loop_connection = connection;
}

// Runs inside the lost socket's own handler, so the socket is closed here but its reference is
// kept in retired until the thread ends.
void on_daemon_lost() {
  ELoopSocket *lost;
  {
    std::lock_guard<std::mutex> lock(daemon_connection_lock);
    lost = daemon_loop_connection;
    daemon_loop_connection = nullptr;
  }
  if (!lost) return;
  lost->StopRead();
  lost->CloseFd();
  retired.push_back(lost);
  if (!reconnect_allowed()) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventDaemonClosed);
    // Ends the console like an ordinary termination request; fatal_exit_code stays 0.
    kill(getpid(), SIGTERM);
    return;
  }
  int fd;
  // Repeats rounds of connection attempts until one succeeds or a stop is requested. No messages
  // are handled meanwhile, as this runs on the loop's thread.
  while ((fd = daemon_connect(kReconnectTries, 0)) < 0 && !stop_requested) {
  }
  if (fd < 0) return;
  attach_connection(fd);
  // The new connection carries no subscriptions, so the whole load is repeated, which also
  // subscribes again.
  if (!load_console_settings()) give_up(kEventNoSettings, kExitBadSettings);
}

// Writes what is queued on the connection: the loop no longer runs.
void flush_now(LoopSocket *socket) {
  // Fifty waits of up to 100 ms bound the shutdown delay to about five seconds when the daemon
  // does not read.
  for (int tries = 0; tries < 50 && socket->PendingWriteBytes() > 0 && !socket->IsClosed();
       ++tries) {
    pollfd ready{static_cast<int>(socket->Fd()), POLLOUT, 0};
    if (poll(&ready, 1, 100) > 0) socket->OnWritable();
  }
}

void release_connections() {
  ELoopSocket *connection;
  {
    // Clearing the pointer under the lock ensures no other thread can pick up the connection once
    // it is being released.
    std::lock_guard<std::mutex> lock(daemon_connection_lock);
    connection = daemon_loop_connection;
    daemon_loop_connection = nullptr;
  }
  if (connection) {
    connection->CloseFd();
    connection->Unref();
  }
  // These were closed when they were lost, so only the reference is left to drop.
  for (ELoopSocket *old : retired) old->Unref();
  retired.clear();
}

}  // namespace

// Dispatches by message id after checking the length, so a short frame changes nothing. A message
// carrying an error is logged and goes no further.
void console_handle_message(const IpcMessageHeader *msg) {
  if (msg->error_offset) {
    ipc_msg_log_error(msg);
    return;
  }
  switch (msg->id) {
    case MSG_STATUS: {
      ipc_status_record status;
      // The module rows are stored by on_module_item during the unpacking, before the status is
      // refreshed.
      ipc_unpack_status(&status, msg, on_module_item, nullptr);
      refresh_status();
      break;
    }
    case MSG_SCACHE_STATS:
      // Word 8 occupies bytes 32 to 35, so the three counters need 36 bytes.
      if (msg->size >= 36) {
        std::unique_lock<std::shared_mutex> lock(cache_stats_lock);
        cache_stats.entries = word(msg, 6);
        cache_stats.searches = word(msg, 7);
        cache_stats.invalid = word(msg, 8);
      }
      break;
    case MSG_MACHINE_STATS:
      // The stamp occupies bytes 32 to 39. After a stamp of 100, another 100 or a 99 is dropped
      // and 101 is taken.
      if (msg->size >= 40 && u64_at(msg, 32) > last_machine_stamp) {
        last_machine_stamp = u64_at(msg, 32);
        n_sva_machines = word(msg, 6);
        n_prot_sva_machines = word(msg, 7);
        refresh_status();
      }
      break;
    case MSG_SYSTEM_UPDATE:
      start_system_update();
      break;
    case IPC_MSG_JSONRPC:
      handle_jsonrpc(msg);
      break;
    case IPC_MSG_SETTINGS_PUSH:
      handle_push(msg);
      break;
    case IPC_MSG_SUBSCRIBE:
      // The tag sent with the subscription request comes back as sender_value; the bound protects
      // the arrays indexed by it.
      if (msg->size >= 32 && msg->sender_value < TAG_COUNT) {
        // Stored before the second read, so that pushes for this subscription can be matched from
        // here on.
        subscription_ids[msg->sender_value] = word(msg, 6);
        read_subscribed(static_cast<SettingsTag>(msg->sender_value));
      }
      break;
    case IPC_MSG_SECURITY_STATUS:
      if (msg->size >= 48) {
        {
          // The lock covers only the assignment and is released before refresh_status runs.
          std::lock_guard<std::mutex> lock(sec_status_lock);
          security_status = u64_at(msg, 24);
        }
        refresh_status();
      }
      break;
    default:
      break;
  }
}

// Fetches the offered subtrees in one request and applies them in a fixed order. The first one
// that fails ends the load, leaving earlier ones applied and subscribing to none.
bool load_console_settings() {
  json_t *paths = json_array();
  for (u32 tag = 0; tag < TAG_COUNT; ++tag) {
    tag_loaded[tag] = tag_offered(static_cast<SettingsTag>(tag));
    if (tag_loaded[tag]) json_array_append_new(paths, json_string(kSettingsPaths[tag]));
  }
  json_t *result = rpc_api_screen_values_get(paths, 0);
  if (!result) return false;
  static const SettingsTag kApplyOrder[] = {TAG_SYSCON, TAG_PROXY, TAG_APPLIANCE, TAG_SCACHE,
                                            TAG_SVA};
  bool ok = true;
  for (SettingsTag tag : kApplyOrder) {
    if (!tag_loaded[tag]) continue;
    if (!apply_and_follow(tag, json_object_get(result, kSettingsPaths[tag]))) {
      ok = false;
      break;
    }
  }
  json_decref(result);
  if (!ok) return false;
  for (SettingsTag tag : kApplyOrder) {
    // Ids from an earlier connection must not match pushes on this one; the confirmation brings
    // the new id.
    subscription_ids[tag] = 0;
    if (tag_loaded[tag] && daemon_loop_connection)
      ipc_subscribe_settings(daemon_loop_connection, kConsoleComponentId, kConsoleComponentName, tag,
                             kSettingsPaths[tag]);
  }
  return true;
}

void *loop_run_thread(void *) {
  const int fd = daemon_connect(kStartTries, 1);
  // No loop exists yet at this point, so give_up only sets the flags and wakes the waiter.
  if (fd < 0) {
    give_up(kEventNoSettings, kExitUnavailable);
    return nullptr;
  }
  rpc_agent_create(zorvs_itype && zorvs_itype->ce_product ? zorvs_itype->ce_product : "",
                   kConsoleComponentId, kConsoleComponentName);
  settings_loop = run_loop_get(0);
  attach_connection(fd);
  if (!load_console_settings()) {
    // This also sets stop_requested, so the loop below is skipped and the thread goes straight to
    // its clean-up.
    give_up(kEventNoSettings, kExitBadSettings);
  } else {
    // The waiter is released before the two status requests, whose replies arrive only once the
    // loop runs.
    signal_init_done();
    ipc_send(daemon_loop_connection, IPC_MSG_SECURITY_STATUS, kConsoleComponentId, kConsoleComponentName,
           nullptr, nullptr, -1);
    ipc_send(daemon_loop_connection, MSG_STATUS, kConsoleComponentId, kConsoleComponentName, nullptr,
             nullptr, -1);
  }
  while (!stop_requested) settings_loop->Run();

  if (daemon_loop_connection) {
    bool sent = false;
    for (SettingsTag tag : {TAG_SYSCON, TAG_SCACHE}) {
      // Without a confirmed id there is nothing to cancel.
      if (!subscription_ids[tag]) continue;
      ipc_unsubscribe_settings(daemon_loop_connection, kConsoleComponentId, kConsoleComponentName, tag,
                               subscription_ids[tag]);
      sent = true;
    }
    // Must come before release_connections, which closes the descriptor and would lose the queued
    // messages.
    if (sent) flush_now(daemon_loop_connection);
  }
  release_connections();
  rpc_api_destroy();
  return nullptr;
}

int wait_settings_loaded() {
  std::unique_lock<std::mutex> lock(init_mutex);
  // The predicate covers spurious wake-ups and a load that finished before this call.
  init_cond.wait(lock, [] { return init_done; });
  return fatal_exit_code;
}

int settings_exit_code() { return fatal_exit_code; }

void stop_settings_loop() {
  // Set before Stop, so the thread sees the request when Run returns.
  stop_requested = 1;
  if (settings_loop) settings_loop->Stop();
}
