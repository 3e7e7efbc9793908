// The two update configuration records the daemon builds for the process's
// engine (ug_zorvs_scanner) and hands over whole: the run options (proxies,
// update server, mirror, throttle) and the fail-safe options (server type,
// fail-safe server, product values, the account's credentials). The engine
// keeps its own copies; the records hold passwords and are wiped when
// freed. Texts are NUL-terminated inside their fields.
#pragma once

#include "engine/host/engine_instance.h"

// A proxy of the records: the leading word belongs to the engine, the rest
// is the proxy block the daemon fills (empty address: no proxy).
struct __attribute__((packed)) UpdateProxyRecord {
  u32 lead;
  char address[64];
  u32 port;
  char user[256];
  char password[256];
};
static_assert(sizeof(UpdateProxyRecord) == 584, "a proxy record is 584 bytes");

struct __attribute__((packed)) UpdateRunOptions {
  u32 size;  // 11944
  UpdateProxyRecord global_proxy;
  UpdateProxyRecord server_proxy;
  char user[256];
  char password[256];
  char server[1024];
  char mirror_dir[1024];
  char pcu[8192];  // product components the mirror keeps, comma-separated
  u32 mirror_enabled;
  u32 reserved;
  u32 max_run_time;             // seconds, 0: the update client's default
  u32 minimal_update_interval;  // seconds
  u32 non_mirror_threshold;     // seconds
};
static_assert(sizeof(UpdateRunOptions) == 11944, "the run options are 11944 bytes");

// Server type codes of the fail-safe options.
enum : u32 {
  UPDATE_SERVER_PRERELEASE = 0,
  UPDATE_SERVER_NORMAL = 1,
  UPDATE_SERVER_DELAYED = 2,
};

struct __attribute__((packed)) UpdateFailsafeOptions {
  u32 server_type;
  UpdateProxyRecord proxy;
  char url[1024];
  char user[256];
  char password[256];
  char product_id[1024];
  u32 update_groups;
  u32 install_flag;
  u32 kernel_64bit;
  char account_user[256];
  char account_password[256];
};
static_assert(sizeof(UpdateFailsafeOptions) == 3672, "the fail-safe options are 3672 bytes");

// A zero-filled run-options record with its size word, or none with last
// error 2 when memory is short.
UpdateRunOptions *engine_update_options_alloc_run();
// A zero-filled fail-safe record with server type code 1 (normal), the
// product identifier, the update groups and install-type flag 1; none with
// last error 2 when memory is short, or 10 when the identifier does not
// fit its field.
UpdateFailsafeOptions *engine_update_options_alloc_failsafe(const char *product_id,
                                                             u32 update_groups);
// Wipe and free a record of the allocators; none is ignored.
void engine_update_options_free(UpdateRunOptions *options);
void engine_update_options_free(UpdateFailsafeOptions *options);

// Copies both records into the process's engine for all later update runs,
// replacing what an earlier call set: 0, or -1 with last error 10 when no
// engine is loaded, a record is missing, or a text does not fit what the
// engine takes (nothing is changed then). The engine keeps one proxy for
// its main update server and its own traffic: the server proxy when the
// server has one, else the global proxy.
int engine_set_update_options(const UpdateRunOptions *run, const UpdateFailsafeOptions *failsafe);

// The end of the pause of the process's engine's updates when it lies
// beyond now, else 0: 0, or -1 with last error 2001 without an engine (end
// is 0 then).
int engine_update_paused_until(u64 *end);
