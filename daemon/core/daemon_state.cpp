// The process's daemon state record.
#include "daemon/core/daemon_state.h"

DaemonState daemon_state;
