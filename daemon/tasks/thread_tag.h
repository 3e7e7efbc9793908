// Event-log thread tags of the scanner's long-lived threads: the process id
// above a kind and an index, so that the lines of one thread can be told
// from the others in a log.
#pragma once

#include "platform/types.h"

// (pid << 16) | ((kind << 8) & 0xFFFF) | (index & 0xFF). The main loop and
// the periodic-tasks thread use kind 0 and index 0.
constexpr u64 thread_tag_make(u32 pid, u32 kind, u32 index) {
  return (static_cast<u64>(pid) << 16) | ((static_cast<u64>(kind) << 8) & 0xFFFF) |
         (index & 0xFF);
}
