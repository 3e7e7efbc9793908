// What the host hands an engine instance for its module updates: the
// update, fail-safe, proxy and mirror settings (EngineUpdateOptions), the
// product parameters, the host's update callbacks and its notice for
// finished sample deliveries. The instance keeps its own copies; the
// records hold passwords and are wiped when freed.
#pragma once

#include "engine/host/engine_instance.h"

// One update server with its credentials.
struct EngineServerSettings {
  char server[1024];
  char user[256];
  char password[256];
  u32 use_proxy;
};

struct EngineUpdateOptions {
  u32 minimal_update_interval;  // seconds
  u32 non_mirror_threshold;     // seconds
  u32 max_run_time;             // seconds, 0: the update client's default
  u32 server_type;
  EngineServerSettings update;
  EngineServerSettings failsafe;
  char proxy_host[256];
  u32 proxy_port;
  char proxy_user[256];
  char proxy_password[256];
  u32 mirror_enabled;
  char mirror_dir[1024];
  char mirror_text[8192];
  u32 update_groups;  // groups to initialise
};

struct EngineProductParams {
  char product_name_upd[256];
  u32 kernel_64bit;
  u8 install_flag;
  u32 update_groups;
};

// Zeroed records, or none when memory is short; the frees wipe them first
// and ignore none.
EngineUpdateOptions *engine_update_options_new();
void engine_update_options_free(EngineUpdateOptions *options);
// The product's update name is copied (cut to 255 bytes); the second
// argument is unused and 0.
EngineProductParams *engine_product_params_new(const char *product_name_upd, int unused);
void engine_product_params_free(EngineProductParams *product);

// Copies the update server, credentials, proxy, fail-safe, mirror and
// throttle values (and the product's 64-bit kernel flag) into the instance
// under its settings lock, replacing what an earlier call set: 0, or -1
// with the last error 2001 (instance not created) or 10 (no options, or a
// text longer than the update client takes: a cut server names another
// one, a cut password fails).
int engine_update_params_set(_t_zorvs_scanner_ *instance, const EngineUpdateOptions *options,
                             const EngineProductParams *product);
// Registers the host's update callbacks; without an update-groups
// callback engine_default_update_groups stands in. 0, or -1 with last error
// 2001.
int engine_update_callbacks_set(_t_zorvs_scanner_ *instance, void (*update_start)(u32, int),
                                void (*downloaded_size)(const char *, u32),
                                void (*download_server)(const char *),
                                int (*update_groups)(_t_zorvs_scanner_ *, char *, u32));
// Registers the notice of a finished delivery the host asked for (see
// delivery.h). 0, or -1 with last error 2001.
int engine_brume_sending_set(_t_zorvs_scanner_ *instance, void (*finished)(int result, int kind));

// The update section of the settings block, after the proxy section.
struct __attribute__((packed)) EngineUpdateSection {
  char server[1024];
  char user[256];
  char password[256];
  char mirror_dir[1024];
  char mirror_text[8192];
  u32 mirror_flag;
};

// The fail-safe server settings inside the engine settings copy.
struct __attribute__((packed)) EngineFailsafeSettings {
  char server[1024];
  char user[256];
  char password[256];
  char proxy_host[64];
  u32 proxy_port;
  char proxy_user[256];
  char proxy_password[256];
  u32 use_proxy;
  u32 reserved;
};
static_assert(sizeof(EngineFailsafeSettings) == sizeof(EngineSettings::failsafe),
              "the fail-safe settings fill their place in the engine settings");

// The sections of an instance's blocks, read or written under its settings
// lock.
EngineUpdateSection *engine_update_section(_t_zorvs_scanner_ *instance);
EngineFailsafeSettings *engine_failsafe_section(_t_zorvs_scanner_ *instance);
