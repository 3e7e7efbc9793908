// The scanner's own client connection (daemon_self): the scanner sends
// requests to itself on it as the "daemon" client, and reads what comes
// back only to log error replies.
#pragma once

class ERunLoop;

// Wraps the connected descriptor fd and starts reading it on the loop.
void daemon_self_attach(long fd);
// Connects to the scanner's published socket (3 tries, failures reported)
// and attaches it; -1 when no connection was made.
int daemon_self_open();
// Closes and releases the connection; loop thread (or no running loop).
void daemon_self_close();
