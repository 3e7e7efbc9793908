// The program's one scan-cache server: created from the current settings,
// re-bound, resized and deleted as the settings change, its datagram socket
// watched by a run-loop socket that reads one datagram per readability.
#pragma once

#include "platform/types.h"
#include "scache/settings.h"
#include "scache/udp_server.h"

// The current settings record; replaced whole on every change.
extern scache_settings *scache_cfg;
// The current server; none before the first settings and after shutdown.
extern ScanCache::Server *scache_server;

// Exit status when the UDP port cannot be bound.
constexpr int kScacheExitUnavailable = 69;

// A server of scache_cfg's capacity bound to its port becomes the current
// one and is watched. A bind failure writes event 0x151000E0 and ends the
// process with status 69.
void scache_server_create_and_start();
// Stops watching and deletes the current server with its socket.
void scache_server_stop_and_delete();
void scache_server_recreate();
// Moves the current server to another port, keeping its store; a bind
// failure ends the process as in create.
void scache_server_rebind(int port);
// Resizes the current store; a failure writes event 0x15100124 and the
// store keeps its old capacity.
void scache_server_resize(u32 capacity);
void scache_server_watch_start();
void scache_server_watch_stop();

// What the statistics message reports; false when there is no server.
struct scache_counters {
  u32 fresh;         // items of the newest and the previous engine build
  u32 search_total;  // searches handled
  u32 errors;        // signature and message errors
};
bool scache_server_counters(scache_counters *out);
