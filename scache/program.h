// The trov_scache process on its run loop: the daemon-message handler that
// follows settings pushes (and reads the settings again once subscribed),
// the half-second tick that reports the counters, and the signal handlers
// that stop the loop or ask for statistics.
#pragma once

#include <csignal>

#include <jansson.h>

#include "platform/types.h"
#include "scache/settings.h"

class ERunLoop;
class LoopSocket;

constexpr u32 kScacheComponentId = 0x2000118;
constexpr char kScacheComponentName[] = "scache";
constexpr char kScacheSettingsPath[] = "plugins.scache";

// Set by SIGTERM, read after the loop returns.
extern volatile sig_atomic_t scache_stop_flag;
// Set by SIGUSR1, read and cleared at the next tick.
extern volatile sig_atomic_t scache_stats_flag;
// The daemon's id of the settings subscription; 0 until it confirms it.
extern u32 scache_subscription_id;
// The loop SIGTERM stops, and the daemon connection the tick reports on.
extern ERunLoop *scache_loop;
extern LoopSocket *scache_daemon;

// SIGTERM and SIGUSR1, with restart of interrupted calls.
void scache_install_signals();

// The record under "plugins.scache" of a settings object; NULL when it is
// missing or does not read.
scache_settings *scache_settings_from_result(json_t *result);
// The record as the configuration engine has it now, through the RPC
// object; NULL when it cannot be had or does not read.
scache_settings *scache_settings_read();

// Run-loop callbacks: of the daemon connection, and of the timer's tick
// descriptor.
void scache_daemon_handler(LoopSocket *socket, long fd, void *user);
void scache_tick_handler(LoopSocket *socket, long fd, void *user);
