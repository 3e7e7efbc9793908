// The persistent product status record ("status.dat" in the data directory):
// detection-data update times, the update account, protection and restart
// state, the last update server and the logs of the last smart and in-depth
// scans. status_init, status_save and status_set_restart_pending are
// declared with the reports in reports.h.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The record as it lies in memory and, byte-scrambled, in the file.
struct __attribute__((packed)) status_record {
  u32 version;
  u64 last_update_time;  // Unix seconds; 0 never
  u32 failed_update_count;
  u32 vdb_age_state;  // 0 error, 1 current, 2 engine's verdict, 3 out of date
  char update_user[32];
  char update_password[32];
  u8 reserved1[3692];
  u32 rtp_state;
  u32 restart_pending;
  u32 boot_time;
  char update_server[256];
  u8 reserved2[1236];
  u32 first_status_reported;
  char last_quick_scan_log[256];
  char last_full_scan_log[256];
  u32 devctl_configured;
};
static_assert(sizeof(status_record) == 5800, "the status record is 5800 bytes");
static_assert(offsetof(status_record, rtp_state) == 3776, "status record layout");
static_assert(offsetof(status_record, update_server) == 3788, "status record layout");
static_assert(offsetof(status_record, first_status_reported) == 5280, "status record layout");

// The clocks of the boot check: each fills Unix-like seconds and returns
// false when the clock fails.
struct StatusBootClocks {
  bool (*monotonic)(i64 *seconds);
  bool (*wall)(i64 *seconds);
};

// Sets the record up for the status file at path and loads it, as
// status_init does with the data directory; boot_check compares the stored
// boot time with the one of clocks (none: the system's).
void status_init_at(const char *path, int boot_check, const StatusBootClocks *clocks);
// The record and whether it waits to be saved; for checks.
status_record status_snapshot();
bool status_is_dirty();

void status_count_update_attempt();
// Sets the last update time to now when force or when there is none yet;
// clears the failed attempts.
void status_set_update_done(int force);
// The engine's download-server callback: the server of the running update.
extern "C" void callback_engine_download_server(const char *name);
// Changing the real-time protection state marks a restart as pending.
void status_set_rtp_state(int state);
void status_set_last_quick_scan_log(const char *path);
void status_set_last_full_scan_log(const char *path);
void status_set_devctl_flag(int flag);
// 1 when the pair differed from the stored one and was stored (and the
// update settings were reloaded), else 0.
int status_set_update_credentials(const char *user, const char *password);

u64 status_get_last_update();
// The update account; it leaves the record only here, never logged or sent.
void status_get_update_credentials(char *user, int user_size, char *password, int password_size);
// The scan log's path into buf (size bytes), emptied in the record when the
// file is gone -> buf; before status_init a static empty text.
const char *status_get_last_quick_scan_log(char *buf, int size);
const char *status_get_last_full_scan_log(char *buf, int size);
using StatusScanLogGetter = const char *(*)(char *buf, int size);
// The creation time of the scan log getter names, 0 when there is none.
u64 status_scan_log_time(StatusScanLogGetter getter);
u32 status_get_vdb_age_state();

// What the update settings say about the detection data's age.
struct VdbAgePolicy {
  u32 max_vdb_age_auto;  // non-zero: the engine judges
  u32 max_vdb_age;       // days
};
// The engine's verdict for (age, failed attempts): true with its state.
using VdbAgeVerdict = bool (*)(i64 age, u32 failed_updates, u32 *state);
// The age class of the detection data age seconds old (policy none: no
// update settings).
u32 status_vdb_age_state_for(i64 age, u32 failed_updates, const VdbAgePolicy *policy,
                             VdbAgeVerdict verdict);
// Computes the age class now and stores it (dirty when it changed) -> it
// changed.
bool status_update_vdb_age_state(const VdbAgePolicy *policy, VdbAgeVerdict verdict);
// The same with the current update settings' age alert (none: 0).
bool status_refresh_vdb_age_state();
// Marks the first status to a privileged client: true the first time only.
bool status_take_first_status();

// Whether status_init has run.
bool status_ready();
// What the status message carries of the record, read in one go.
struct StatusMessageFields {
  u32 vdb_age_state;
  u64 last_update_time;
  u32 rtp_state;
  u32 restart_pending;
  char update_user[32];
  char update_server[256];
};
// false (out untouched) before status_init.
bool status_message_fields(StatusMessageFields *out);
