// The daemon's general settings ("daemon.settings.general"): socket path,
// scan worker pool sizes, the restricted user, restart limits, language and
// locale. The observer exists in both roles from the first observer wave on.
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/services/smbios.h"
#include "platform/types.h"

class CEGeneral : public CEJsonPathObserver {
 public:
  // Reads and checks the keys; a key that is missing, of another type or
  // outside its range ends the process (event 0x1510017C, status 70).
  explicit CEGeneral(const char *path);

  i32 uid = -1;  // the restricted user; -1 while the daemon stays root
  i32 gid = -1;
  char *home = nullptr;  // owned copies, none without a restricted user
  char *user = nullptr;
  u32 num_thrd_fast = 0;
  u32 num_thrd_shared = 0;
  u32 num_thrd_normal = 0;
  const char *language = "";  // into the JSON value, or "" with the system locale
  const char *lang = nullptr;  // into the JSON value or lang_buf; none when unknown
  char *bios_uuid;             // the process-wide text, empty until read
  char lang_buf[128] = {};
  u32 restart_ex_unavailable_time_delay = 0;  // at least 10
  u32 agent_start_window = 0;                 // the delay + 9
  u32 restart_sigerr_time_min_delta = 0;
  u32 restart_sigerr_max_count = 0;

 protected:
  ~CEGeneral() override;
};

constexpr const char *kGeneralSettingsPath = "daemon.settings.general";

extern CERefCounter<CEGeneral> *ce_general;

// Creates the observer (the first scan_threads_adjust runs inside), applies
// the locale and reads the BIOS UUID once per process.
void ce_general_attach();
void ce_general_release();

i32 ce_general_uid(const CEGeneral *g);
i32 ce_general_gid(const CEGeneral *g);
u32 ce_general_num_thrd_fast(const CEGeneral *g);
u32 ce_general_num_thrd_shared(const CEGeneral *g);
u32 ce_general_num_thrd_normal(const CEGeneral *g);
const char *ce_general_language(const CEGeneral *g);
const char *ce_general_bios_uuid(const CEGeneral *g);
// "sock_path" of the snapshot's value, read on demand.
const char *ce_general_sock_path(const CEGeneral *g);

// The change callback: starts and stops scan workers so that each list
// has its configured count (nothing without a worker manager). Always 0.
int scan_threads_adjust(void *user_data, CEGeneral *now, CEGeneral *before);

// The manager's start only, as root, before the daemon touches its files
// and before ce_general_apply_user prepares the on-access helper: the
// install directories, the default plain-log and report folders and what
// they hold become root's (group 0) with no write for group or others,
// whoever an earlier installation handed them to (root_tree_take_back:
// what is already so is neither changed nor opened, and only folders and
// regular files with one name are taken; anything else is named in an
// event and left alone). The restricted user's own folders (kUserFolder)
// are left as they are. Does nothing without root's rights.
void ce_general_take_back_install_dirs();
// Start-up only, before other threads exist: gives the restricted user its
// own folders of the log and dump directories (the dump directory root's,
// mode 0711, so that the user reaches its folder) and sets up its
// groups, returning to effective root. HOME and TMPDIR stay root's: the
// manager and the scanner go on as root, and so do children they start.
void ce_general_apply_user();
// In a child that became the restricted user, before it runs a program:
// the environment that belongs to that user (its HOME, and TMPDIR only
// when the user can make a file there).
void ce_general_set_user_environment(const CEGeneral *g);
// Applies lang to the process locale and language to the translator.
void ce_general_apply_locale();
// "BIOS UUID: <uuid>" on standard output: 0, or 1 when it cannot be read.
int ce_general_print_bios_uuid();

// The value of the last LANG assignment of a shell-style variables file
// (quotes removed) into out: 0, or -1 when there is none or the file
// cannot be read. Nothing of the file is run.
int locale_file_lang(const char *path, char *out, size_t size);

// Where the BIOS UUID is read from (physical memory unless a test says
// otherwise).
extern const smbios_source *ce_general_firmware;
