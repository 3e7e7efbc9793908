// The console's link to the daemon: the loop connection the settings
// thread keeps (and replaces after a reconnection), and the exchanges the
// screens start: the update check, the update list and the product
// package, each of the last two on a connection of its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

class ELoopSocket;

constexpr u32 kConsoleComponentId = 0x2000604;
constexpr char kConsoleComponentName[] = "syscon";

// The loop connection: replaced only by the settings thread; other threads
// take a reference under daemon_connection_lock.
extern std::mutex daemon_connection_lock;
extern ELoopSocket *daemon_loop_connection;

// Whether a lost daemon is reconnected (during a product installation)
// instead of ending the console.
void set_reconnect_allowed(bool allowed);
bool reconnect_allowed();
bool daemon_connected();
// Asks the daemon to look for updates again (message 118).
void request_updates_check();

// Message 119: the operating-system packages to update and the product
// and operating-system versions they bring. Ends the console (69) when no
// daemon answers.
bool fetch_update_list(std::vector<std::string> *packages, std::string *product_version,
                       std::string *os_version);
// Message 126: where the downloaded product package is.
bool fetch_product_package(std::string *directory, std::string *package);
