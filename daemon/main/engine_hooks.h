// The daemon's answers to the scanner-engine host's callback hooks, and the
// table that stores them in the hook globals as the first step of start-up
// and empties them again at the end.
#pragma once

#include "platform/types.h"

class CBuffer;
struct EngineScanParams;
struct buffer;

// Stores every hook of the table in its global; all of them are empty again
// after engine_hooks_clear.
void engine_hooks_install();
void engine_hooks_clear();

// An engine's error text, written as an error line; a and b are not used.
void engine_report_event_hook(u32 a, u32 b, const char *text);

// The quarantine directories of the calling thread's quarantine owner
// under base. Its machine counts only while the virtual-machine feature is
// on, and only in the 8-4-4-4-12 hexadecimal UUID form.
void engine_quar_info_hook(const char *base, u32 flags, CBuffer *out);
// The quarantine directories of the machine whose UUID text the module's
// UTF-16 string machine holds, appended to the module's UTF-16 string text:
// 0 (also when the virtual-machine feature is off, with nothing appended),
// 7002 when text could not grow.
int engine_quar_info_for_uuid_hook(const char *base, const void *machine, void *text);

// The feature mask: bit 0 the install type has mlx, bit 2 it provides a
// mirror; bits 1 and 3 stay 0.
int engine_package_features_hook();

// Appends the raw action modes 0x450BBF and 0x450BC0 of params to out.
void engine_action_mode_hook(const EngineScanParams *params, buffer *out);

// The system's DNS servers: a u32 count and then the servers' portable
// addresses back to back. 0; 7010 without out or needed; 7009 when
// capacity is below *needed; 21211 when the resolver cannot be set up.
int engine_dns_servers_hook(void *out, u32 capacity, u32 *needed);

// A module's callback for DNS changes.
using DnsChangeCallback = void (*)(void *user);
// Registers callback with user (*handle = its handle; the same pair keeps
// its handle), or with no callback removes the entry of *handle. 0; 7010
// without handle.
int engine_dns_register_hook(DnsChangeCallback callback, void *user, u32 *handle);

// The product's major version: 1.
int daemon_major_version();
// The install type's fail-safe update server, or none without one.
const char *daemon_failsafe_url();
