// The seven agents the manager may run, in their fixed order.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "platform/types.h"

enum AgentState : int {
  AGENT_DOWN = 0,      // not running under supervision
  AGENT_STARTED = 1,   // started and supervised
  AGENT_STOPPING = 2,  // signalled by the ordered stop
};

struct AgentEntry {
  const char *name;  // the program is "trov_" and the name
  int started;       // AgentState
  pid_t pid;
  time_t start_time;  // of the last (re)start
  u32 restart_count;
  void (*stop)(pid_t pid, int signo);
  bool (*enabled)();  // asked once, when the agents are first started
  // Runs as root instead of the restricted user: the on-access agent's
  // fanotify marks need CAP_SYS_ADMIN.
  bool keeps_root = false;
};

enum : int { AGENT_ROWS = 7 };

// "fac", "fcor", "mdm", "mac", "proxy", "sva", "scache".
extern AgentEntry agent_table[AGENT_ROWS];

// The row whose agent runs as pid, or none.
AgentEntry *agent_row_by_pid(pid_t pid);
// The row of the agent name, or none.
const AgentEntry *agent_row_by_name(const char *name);
