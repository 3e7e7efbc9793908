// trov_daemon: the daemon program, manager and scanner in one.
#include "daemon/main/daemon_startup.h"

int main(int argc, char **argv) { return daemon_main(argc, argv); }
