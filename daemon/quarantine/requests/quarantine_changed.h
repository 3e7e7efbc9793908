// The engine's hook for a changed quarantine: tells the graphical clients
// and the management agent.
#pragma once

// Sends the notice 74 to every graphical client and announces the calling
// thread's quarantine owner's content to the management agent.
void zorvs_daemon_quar_changed();
