// What the scanner tells about the machine it runs on: seven short texts
// (system, kernel release, bitness, kernel version, processor, memory,
// server flag) for clients and the support data, and the name of the user
// logged in on the machine.
#pragma once

#include <cstddef>

#include "platform/buffer.h"
#include "platform/event_log_args.h"
#include "platform/types.h"

// Recomputes the seven texts; a source that fails gives "". Called at
// start-up before the workers run; readers may run concurrently.
void sysinfo_refresh();
// Appends the lines "system = ...\n" to "server = ...\n" -> buf, or NULL
// when memory ran out.
buffer *sysinfo_append_text(buffer *buf);
// Writes the seven lines to a new file at path: 0, or -1 when it cannot
// be created or written.
int sysinfo_write_file(const char *path);

class DaemonCon;
// Sends message 40 with the texts to a connection: a 52-byte header whose
// words 6 to 12 hold the texts' offsets, then the texts.
void sysinfo_send(DaemonCon *con, u32 handle);

// Event arguments whose value is the message of an update result code or
// of an address-resolution (getaddrinfo) error.
class EventLogArgUpdError : public EventLogArg {
 public:
  EventLogArgUpdError(const char *name, u32 update_error);
};

class EventLogArgGaiError : public EventLogArg {
 public:
  EventLogArgGaiError(const char *name, int gai_error);
};

// The user logged in on the machine, from the login records: one user's
// name, or the translated "Multiple users" when records name two different
// users. False and an empty buffer when nobody is logged in.
bool logged_in_user_name(char *buf, size_t size);
// The same from a login-records file in utmp format.
bool logged_in_user_name_from(const char *records_path, char *buf, size_t size);
