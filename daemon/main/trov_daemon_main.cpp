// trov_daemon: the daemon program, manager and scanner in one.
#include "daemon/main/daemon_startup.h"
#include "ipc/config_rpc.h"

// Until the configuration engine's module wrapper is linked in, every
// settings request fails as with a module that does not start.
int confeng_request(const char *, char **, int) { return 8000; }

int main(int argc, char **argv) { return daemon_main(argc, argv); }
