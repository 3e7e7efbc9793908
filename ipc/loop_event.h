// Events that the run loop, its watches, timers and sockets write, and the
// fatal ends that follow some of them.
#pragma once

#include "platform/types.h"

class RefObj;

enum : u32 {
  LOOP_EV_OUT_OF_MEMORY = 0x14100002,
  LOOP_EV_ACCEPT_FAILED = 0x15100000,
  LOOP_EV_WAKE_PIPE = 0x151000B7,
  LOOP_EV_SELECT_FAILED = 0x151000CB,
  LOOP_EV_SOCKET_CLOSE = 0x151000E1,
  LOOP_EV_SOCKET_READ = 0x151000E3,
  LOOP_EV_SOCKET_WRITE = 0x151000E4,
  LOOP_EV_CLOCK = 0x151000EE,
};

// Severity flags of an event write.
constexpr int LOOP_EV_ERROR = static_cast<int>(0x80000000u);
constexpr int LOOP_EV_WARNING = 0x40000000;

// Out of memory where the caller cannot go on: the event, then abort.
[[noreturn]] void loop_fatal_out_of_memory();
// Out of memory while creating or growing a loop object: the event, then
// exit status 71.
[[noreturn]] void loop_exit_out_of_memory();
// The event with "Reason" = the layer's own error number, written through
// obj's LogEvent, or straight to the process event log when obj is none.
void loop_event_reason(RefObj *obj, int flags, u32 event_id, unsigned own_error);
// The event without arguments, straight to the process event log.
void loop_event_plain(int flags, u32 event_id);
// A failing system call that the loop cannot run without: the error event
// with "Syscall" and "Reason" = the errno, then abort.
[[noreturn]] void loop_fatal_syscall(u32 event_id, const char *syscall, int errno_value);
