// The engine's hook for a changed quarantine: tells the graphical clients.
#pragma once

// Sends the notice 74 to every graphical client.
void zorvs_daemon_quar_changed();
