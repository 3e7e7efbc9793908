// The update context: what a host creates to run module updates, runs once
// or more with its options, may cancel from another thread and frees.
#pragma once

#include <cstddef>

#include "platform/host_callbacks.h"
#include "platform/types.h"

struct UpdateContext;

// Both directories must be given and non-empty. The hosts pass the engine
// API version, "morv" and whether the kernel is 64-bit. None on failure.
UpdateContext *upd_engine_create(const char *data_dir, const char *module_dir,
                                 const char *version, const char *service_id, int flags);
// Frees everything the context holds; none is ignored.
void upd_engine_destroy(UpdateContext *context);
// One update run: 0 success (or the roll-out gate said wait), 20483
// nothing to install, 4097 busy, 0x7000 paused, 0x2107 cancelled, 8196 an
// authentication failure on an explicit server outside the default
// servers, else the failing step's code (12289 without a context, 13060
// without options). out_flags (may be
// none) gets the run flags: 1 modules installed, 2 reload asked, 4 packages
// downloaded, 8 update.ver fetched, 0x40 the engine must be restarted.
int upd_engine_run(UpdateContext *context, const UpdateOptions *options, int *out_flags);
// Stops a run in progress; takes no lock, so it may be called while a run
// holds the context.
void upd_engine_cancel(UpdateContext *context);

// Writes the data section upd.ver's [COMPATLIST] "file" names to the
// compatibility file: 0 or the writer's code; without such an entry the
// context has no compatibility file (0).
int upd_compat_from_data_section(UpdateContext *context);

// upd_engine_create with flags -1.
UpdateContext *upd_engine_create_all(const char *data_dir, const char *module_dir,
                                     const char *version, const char *service_id);
// A download into the mirror directory's "download" without modules: 13059
// without mirror settings, else 12289 (no context is made without modules).
int upd_download_standalone(const UpdateOptions *options);

// The context's last update and attempt times, -1 without context.
i64 upd_last_update_time(UpdateContext *context);
i64 upd_last_attempt_time(UpdateContext *context);
// Writes "LastUpdateAttempt" and "LastUpdate" = now to data.txt and the
// context: 0, 4865 without context or options, 12548 when data.txt cannot be
// written.
int upd_mark_updated_now(UpdateContext *context, const UpdateOptions *options);
// The version text and build of the installed engine module ("engine", or
// "engine64" on a 64-bit engine): the text's length, 0 when there is none,
// -1 when it does not fit or an argument is missing.
int upd_engine_build_in(const char *module_dir, u64 *build, char *text, size_t size);
// Writes "6.5.2999 DEV": 0, 2 when size is under 13, 4865 without out.
int upd_build_version(char *out, size_t size);
int upd_nothing();
// Asks the host whether to go on (query 10, code 130): true when it
// answers 8192.
bool upd_ask_continue(const UpdateOptions *options);

// The engine version of the update.ver at ver_path (as upd_engine_version):
// 4113 when the file does not exist.
int upd_engine_version_of(const char *ver_path, u32 *versionid, char *text, size_t size);
// True when the update.ver at ver_path lists name among all its servers.
bool upd_servers_include(const char *ver_path, const char *name);
// Switches to "Prerelease" (to_group set) or back to the regular group.
int upd_switch_to_prerelease(UpdateContext *context, const UpdateOptions *options, int to_group);
struct _COMPONENT_INFO;
// Shows the host the program components chosen for installation (kind 10):
// 4 accepted, 8 declined, no callback or no memory; without any chosen, the
// options' bits 0x04 and 0x20.
u32 upd_ask_modules(const UpdateOptions *options, const _COMPONENT_INFO *records, int count);

// Asks the host a question (callback kind 1) with query, code and up to
// three further arguments; without options or a callback the answer is
// default_answer.
long upd_call_host_callback(const UpdateOptions *options, int query, int code,
                            u32 default_answer, void *arg1 = nullptr, void *arg2 = nullptr,
                            void *arg3 = nullptr);
