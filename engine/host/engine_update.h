// The update service of an engine instance: module update runs with their
// throttle and fail-safe retry, pausing, resuming, rolling back and backing
// up the modules, cancelling a run from another thread, the update plug-in
// settings file, and the instance's answers to the update client's
// callbacks (User-Agent, update groups, progress, server checks). At most
// one update client context exists per instance; an operation started
// while one exists answers busy.
#pragma once

#include "engine/host/engine_instance.h"
#include "update/client/update_pause.h"

struct UpdateContext;
struct UpdateOptions;

// Results and last errors of the update service.
enum : u32 {
  ENGINE_UPDATE_NO_MEMORY = 2,
  ENGINE_UPDATE_BUSY = 36865,
  ENGINE_UPDATE_THROTTLED = 53251,  // too soon, or already up to date
  ENGINE_UPDATE_NOTHING_NEW = 41223,
  ENGINE_UPDATE_STOPPED = 0xF000,  // a run that a cancel ended
  ENGINE_UPDATE_CLIENT_FAILED = 0x8000,  // ORed into an update client result
};

// The update client's functions the service calls; tests put a scripted
// client here.
struct EngineUpdateClient {
  UpdateContext *(*create)(const char *data_dir, const char *module_dir, const char *version,
                           const char *service_id, int flags);
  void (*destroy)(UpdateContext *context);
  int (*run)(UpdateContext *context, const UpdateOptions *options, int *out_flags);
  void (*cancel)(UpdateContext *context);
  bool (*pause_query)(UpdateContext *context, u32 *until);
  int (*pause_clear)(UpdateContext *context);
  int (*rollback)(UpdateContext *context, u32 reenable_time);
  int (*backup)(UpdateContext *context);
  int (*check_installed)(const char *module_dir, int flags);
  bool (*settings_load)(BackupSettings *settings, _XML_HANDLE *doc);
  bool (*settings_save)(const BackupSettings *settings, _XML_HANDLE *doc);
  int (*set_channel)(UpdateContext *context, const UpdateOptions *options, int channel);
  bool (*autoselect_has_servers)(const UpdateOptions *options);
};
extern const EngineUpdateClient *engine_update_client;
// Seconds since 1970; tests set their own clock.
extern u64 (*engine_update_clock)();

// One module update (clean: empty "updfiles" first, keeping the caches):
// 0, or -1 with the outcome as last error: 2 no memory or no context, 2001
// not created, 36865 busy, 53251 throttled or up to date, 41223 nothing
// new, 0xF000 stopped by engine_update_cancel, else the client's result OR
// 0x8000. *out_flags (may be none) gets
// the client's output flags.
int engine_update_run(_t_zorvs_scanner_ *instance, int clean, int *out_flags);
// These four answer 2001 itself for an instance not created; else 0, or -1
// with last error 36865, 2 or the client's result OR 0x8000.
// *until: the time updates are paused until, 0 when they are not.
int engine_update_pause_query(_t_zorvs_scanner_ *instance, u32 *until);
int engine_update_resume(_t_zorvs_scanner_ *instance);
// Restores the oldest snapshot and pauses updates until pause.
int engine_update_rollback(_t_zorvs_scanner_ *instance, int pause);
int engine_update_backup(_t_zorvs_scanner_ *instance);
// Stops a running update, if any: 0, or -1 with last error 2001.
int engine_update_cancel(_t_zorvs_scanner_ *instance);
// Stops the update run in progress of the process's engine
// (ug_zorvs_scanner): 0, or -1 with last error 2001 when none runs.
int engine_update_cancel();
// The client's check of the installed modules of the module directory, or
// -1 with last error 2001.
int engine_update_check_installed(_t_zorvs_scanner_ *instance);
// The update plug-in settings in "backup/config.xml" of the data
// directory: 0, or -1. The save makes the data and backup directories
// when missing (not the module directory).
int engine_update_config_load(_t_zorvs_scanner_ *instance, BackupSettings *out);
int engine_update_config_save(_t_zorvs_scanner_ *instance, const BackupSettings *settings);

// The HTTP User-Agent of the instance's update requests, in out (512
// bytes).
void engine_update_user_agent(char *out, int vdb_version, _t_zorvs_scanner_ *instance,
                              bool mirror);
// The callback handed to the update client, with the instance as its data.
long engine_update_callback(int type, void *data, void *instance);
// The default update groups of the instance's products, appended to the
// list: 1.
int engine_default_update_groups(_t_zorvs_scanner_ *instance, char *list, u32 size);
// Appends name to the comma-separated list unless the list holds it as a
// substring already; a name that does not fit is left out whole.
void engine_update_group_add(char *list, size_t size, const char *name);
// The data directory: the module directory and "data".
void engine_update_data_dir(const _t_zorvs_scanner_ *instance, char *out, size_t size);
