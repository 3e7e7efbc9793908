// The holder of the current scan-cache server and of the run-loop socket on
// its descriptor. The server owns the descriptor; the watching socket only
// borrows it, so replacing either never closes the other's descriptor.
#include "scache/holder.h"

#include <cstdlib>

#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"

scache_settings *scache_cfg = nullptr;
ScanCache::Server *scache_server = nullptr;

namespace {

constexpr u32 kEventBindFailed = 0x151000E0;
constexpr u32 kEventResizeFailed = 0x15100124;

// Datagrams handled per wake-up of the UDP watch: enough to amortise the
// wake-up, few enough that the daemon link and the tick still get their turn.
constexpr int kDatagramsPerWakeup = 64;

ELoopSocket *udp_watch = nullptr;

[[noreturn]] void bind_failed() {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventBindFailed, &reason);
  exit(kScacheExitUnavailable);
}

// How long a wake-up keeps polling after its last datagram: about one
// client round trip on loopback, shorter than a sleep and wake-up of this
// thread costs a waiting client.
constexpr int kLingerMicros = 50;

void on_readable(LoopSocket *, long, void *) {
  if (scache_server) scache_server->Drain(kDatagramsPerWakeup, kLingerMicros);
}

}  // namespace

void scache_server_create_and_start() {
  if (!scache_cfg) abort();
  auto *server = new ScanCache::Server(static_cast<u32>(scache_cfg->cache_entries));
  // A store whose item array could not be allocated refuses to bind.
  if (!server->store().HasItems()) qor_lasterr_set_code(QOR_E_NOMEM);
  if (!server->Bind(scache_cfg->port)) {
    {
      QorKeepLastError keep;
      delete server;
    }
    bind_failed();
  }
  scache_server = server;
  scache_server_watch_start();
}

void scache_server_stop_and_delete() {
  scache_server_watch_stop();
  delete scache_server;
  scache_server = nullptr;
}

void scache_server_recreate() {
  scache_server_stop_and_delete();
  scache_server_create_and_start();
}

void scache_server_rebind(int port) {
  if (!scache_server) return;
  scache_server_watch_stop();
  scache_server->Close();
  if (!scache_server->Bind(port)) bind_failed();
  scache_server_watch_start();
}

void scache_server_resize(u32 capacity) {
  if (!scache_server) return;
  if (!scache_server->store().Resize(capacity))
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventResizeFailed);
}

void scache_server_watch_start() {
  if (!scache_server || udp_watch) return;
  udp_watch = new ELoopSocket(scache_server->Socket(), LOOP_SOCKET_CONNECTED |
                                                           LOOP_SOCKET_NOTIFY_ONLY |
                                                           LOOP_SOCKET_BORROWED_FD);
  udp_watch->Start(on_readable, nullptr);
}

void scache_server_watch_stop() {
  if (!udp_watch) return;
  udp_watch->StopRead();
  // Detaches the watch now, before the server may close the descriptor and
  // the number is reused; a borrowed descriptor stays open.
  udp_watch->CloseFd();
  udp_watch->Unref();
  udp_watch = nullptr;
}

bool scache_server_counters(scache_counters *out) {
  if (!scache_server) return false;
  const ScanCache::Cache &store = scache_server->store();
  out->fresh = store.FreshCount();
  out->search_total = store.search_total();
  out->errors = scache_server->hmac_error() + scache_server->message_error();
  return true;
}
