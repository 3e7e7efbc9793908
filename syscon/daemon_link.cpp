// The loop connection's shared pointer and the exchanges with the daemon
// that the screens start.
#include "syscon/daemon_link.h"

#include <atomic>
#include <cstdlib>

#include "ipc/daemon_discovery.h"
#include "ipc/ipc_lists.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/list.h"

// Keeps the shared pointer to the loop connection and runs the screens' requests to the daemon.
// The update check goes out on the shared connection and returns without waiting for an answer.
// The two fetches open a synchronous connection of their own, wait for the reply and unpack it. If
// that connection cannot be made or breaks, the whole console exits, so a fetch returns false only
// for a reply it cannot use.
std::mutex daemon_connection_lock;
ELoopSocket *daemon_loop_connection = nullptr;

namespace {

constexpr u32 kEventDaemonClosed = 0x1510002F;
constexpr u32 kEventNoConnection = 0x15100031;
constexpr int kExitUnavailable = 69;
constexpr int kConnectTries = 6;

enum : u32 {
  MSG_UPDATES_CHECK = 118,
  MSG_UPDATES_LIST = 119,
  MSG_PRODUCT_PACKAGE = 126,
};

std::atomic<int> reconnect{0};

u32 word(const IpcMessageHeader *msg, unsigned n) { return ipc_msg_word(msg, n); }

// A synchronous exchange on a connection of its own; the reply of id or
// the end of the console when there is no daemon to ask.
IpcMessageHeader *exchange(u32 id, u32 *header) {
  SLoopSocket *connection = daemon_connect_sync(kConnectTries, 1);
  if (!connection) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoConnection);
    exit(kExitUnavailable);
  }
  ipc_send(connection, id, kConsoleComponentId, kConsoleComponentName, header, nullptr, -1);
  // The reply carries the id of its request, and other messages are dropped. The two local ids
  // have to end the loop, as no reply can follow them.
  for (;;) {
    IpcMessageHeader *msg = connection->ReceiveMessage(-1);
    if (msg->id == IPC_MSG_LOCAL_CLOSED || msg->id == IPC_MSG_LOCAL_WAIT_FAILED) {
      free(msg);
      connection->Unref();
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventDaemonClosed);
      exit(kExitUnavailable);
    }
    if (msg->id == id) {
      // msg outlives the connection and is the caller's to free.
      connection->Unref();
      return msg;
    }
    free(msg);
  }
}

}  // namespace

void set_reconnect_allowed(bool allowed) { reconnect = allowed ? 1 : 0; }

bool reconnect_allowed() { return reconnect != 0; }

bool daemon_connected() {
  std::lock_guard<std::mutex> lock(daemon_connection_lock);
  // May be out of date once the lock is released; to use the connection, take a reference under
  // the lock as request_updates_check does.
  return daemon_loop_connection != nullptr;
}

void request_updates_check() {
  ELoopSocket *connection;
  {
    std::lock_guard<std::mutex> lock(daemon_connection_lock);
    connection = daemon_loop_connection;
    // Taken under the lock, the reference keeps the connection alive for the send, which then runs
    // without holding up others who need the lock.
    if (connection) connection->Ref();
  }
  if (!connection) return;
  ipc_send(connection, MSG_UPDATES_CHECK, kConsoleComponentId, kConsoleComponentName, nullptr,
           nullptr, -1);
  connection->Unref();
}

bool fetch_update_list(std::vector<std::string> *packages, std::string *product_version,
                       std::string *os_version) {
  IpcMessageHeader *msg = exchange(MSG_UPDATES_LIST, nullptr);
  // 44 bytes are eleven 4-byte words, enough for word 10, the last one read below; the size is
  // tested before a word is touched.
  bool ok = msg->size >= 44 && msg->error_offset == 0 && word(msg, 6) == 0;
  struct_list *list = ok ? ipc_msg_get_string_list(msg, word(msg, 7), word(msg, 8)) : nullptr;
  if (ok && !list) ok = false;
  if (ok) {
    // The caller's values change only from here on, so a failed fetch leaves them as they were.
    packages->clear();
    for (list_item *item = ListFirst(list); item; item = ListNext(item))
      packages->push_back(static_cast<const char *>(ListItemData(item)));
    // A missing version becomes an empty string and is no failure, unlike a missing list.
    const char *product = ipc_msg_get_string(msg, word(msg, 9));
    const char *os = ipc_msg_get_string(msg, word(msg, 10));
    *product_version = product ? product : "";
    *os_version = os ? os : "";
  }
  if (list) ListFree(list);
  if (msg->error_offset) ipc_msg_log_error(msg);
  free(msg);
  return ok;
}

bool fetch_product_package(std::string *directory, std::string *package) {
  // Seven words make 28 bytes: the first holds that size, the second the message id.
  u32 header[7] = {28, MSG_PRODUCT_PACKAGE, 0, kConsoleComponentId, 0, 0, 1};
  IpcMessageHeader *msg = exchange(MSG_PRODUCT_PACKAGE, header);
  const char *dir = nullptr, *file = nullptr;
  if (msg->size >= 32 && msg->error_offset == 0) {
    dir = ipc_msg_get_string(msg, word(msg, 6));
    file = ipc_msg_get_string(msg, word(msg, 7));
  }
  const bool ok = dir && file;
  if (ok) {
    *directory = dir;
    *package = file;
  }
  if (msg->error_offset) ipc_msg_log_error(msg);
  free(msg);
  return ok;
}
