// Settings that remote management enforces, the status the screens show,
// and the locks of the management menu's rows. Run on the settings thread;
// none of them draws.
#pragma once

#include <cstddef>

class LoopSocket;

// Asks the daemon on connection for the enforcement flags of paths; the
// answer arrives as a 2048 on the same connection.
void request_enforced_flags(LoopSocket *connection, const char *const *paths, size_t count);
// Takes the answer's text.
void apply_enforced_flags(const char *answer);
// Follows the flags in the management menu, when one is shown.
void update_menu_locks();
// Recomputes what the views show from the daemon's status word.
void refresh_status();
