// The general settings snapshot, its observer, the worker-pool adjustment
// and the start-up steps that apply the restricted user and the locale.
#include "daemon/observers/ce_general.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/mgmt/mdm_document.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/services/process_info.h"
#include "platform/accounts.h"
#include "platform/crash_dump.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/proc_utils.h"
#include "platform/refused_entry.h"
#include "platform/run_folder.h"
#include "platform/strformat.h"
#include "schema/settings_bounds.h"

CERefCounter<CEGeneral> *ce_general = nullptr;
const smbios_source *ce_general_firmware = &smbios_physical_memory;

namespace {

constexpr u32 kSettingsPathEvent = 0x1510017C;
constexpr u32 kInvalidParamEvent = 0x1510007F;
constexpr u32 kUnknownUserEvent = 0x15100105;
constexpr u32 kNoBiosUuidEvent = 0x15100191;
constexpr u32 kOwnershipFailedEvent = 0x15100053;
// The settings lock the restricted user's programs take, in root's run
// folder, where no other user can put anything in its place.
constexpr const char *kSettingsLockFile = "trov_set.lock";
constexpr const char *kLocaleFiles[] = {"/etc/default/locale", "/etc/sysconfig/i18n"};
// The settings' default plain-log and report folders, beside the data
// folder: root writes them, and an earlier build handed them over.
constexpr const char *kDefaultRootFolders[] = {"plainlogs", "report"};

char g_bios_uuid[64];

// The restricted user last resolved in this process. Only the first
// snapshot may create the account; later ones fall back to it when the
// name no longer resolves.
struct Identity {
  bool resolved = false;
  bool account_checked = false;
  i32 uid = -1;
  i32 gid = -1;
  std::string user;
  std::string home;
} g_identity;

[[noreturn]] void key_broken(const char *key, int reason) {
  const std::string path = std::string(kGeneralSettingsPath) + "." + key;
  EventLogArg param("Param", path.c_str());
  EventLogArgErrno why("Reason", reason);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsPathEvent, &param, &why);
  _exit(70);
}

u32 read_u32(json_t *value, const char *key) {
  json_t *v = json_object_get(value, key);
  if (!v) key_broken(key, ENOENT);
  if (!json_is_integer(v)) key_broken(key, EINVAL);
  const json_int_t n = json_integer_value(v);
  if (n < 0 || n > static_cast<json_int_t>(UINT32_MAX)) key_broken(key, ERANGE);
  return static_cast<u32>(n);
}

const char *read_string(json_t *value, const char *key) {
  json_t *v = json_object_get(value, key);
  if (!v) key_broken(key, ENOENT);
  if (!json_is_string(v)) key_broken(key, EINVAL);
  return json_string_value(v);
}

void zero_workers_event(const char *key) {
  EventLogArg param("Param", key);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInvalidParamEvent, &param);
}

// The account's entry, or none (looked up only, never created).
bool lookup_user(const char *name, Identity *out) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd *found = nullptr;
  while (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) return false;
  out->uid = static_cast<i32>(pw.pw_uid);
  out->gid = static_cast<i32>(pw.pw_gid);
  out->user = pw.pw_name;
  out->home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

// The account that owns the restricted user's own log folder: the one an
// earlier start ran its agents under, or none (root's is none).
bool previous_user(Identity *out) {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) return false;
  const std::string folder = std::string(dirs->slot[INSTALL_DIR_ELOG]) + "/" + kUserFolder;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return false;
  const passwd *pw = getpwuid(st.st_uid);
  return pw && lookup_user(pw->pw_name, out);
}

void resolve_restricted_user(const char *name) {
  if (!g_identity.account_checked) {
    g_identity.account_checked = true;
    int exit_status = 0;
    const passwd *pw = system_user_make(name, &exit_status);
    // An account the system will not make keeps the one used before; with
    // none the daemon cannot leave root and ends.
    Identity previous;
    if (!pw && previous_user(&previous)) {
      EventLogArg user("User", name);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kUnknownUserEvent, &user);
      previous.account_checked = true;
      previous.resolved = true;
      g_identity = previous;
      return;
    }
    if (!pw) _exit(exit_status);
    g_identity.uid = static_cast<i32>(pw->pw_uid);
    g_identity.gid = static_cast<i32>(pw->pw_gid);
    g_identity.user = pw->pw_name;
    g_identity.home = pw->pw_dir ? pw->pw_dir : "";
    g_identity.resolved = true;
    return;
  }
  Identity found;
  if (lookup_user(name, &found)) {
    found.account_checked = true;
    found.resolved = true;
    g_identity = found;
    return;
  }
  EventLogArg user("User", name);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kUnknownUserEvent, &user);
}

// The worker count of key, at most what the bounds table allows: a larger
// one (a file edited by hand) is named in an event and taken as that most.
u32 read_workers(json_t *value, const char *key) {
  const std::string member = std::string(kGeneralSettingsPath) + "." + key;
  const u32 count = read_u32(value, key);
  const auto most = static_cast<u32>(settings_bound_high(member.c_str()));
  if (count <= most) return count;
  EventLogArg param("Param", key);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInvalidParamEvent, &param);
  return most;
}

// The first worker the manager refuses (its cap reached) ends the loop: the
// refusal's event says so once.
void start_workers(int list, u32 now, u32 before) {
  for (u32 i = before; i < now; ++i) {
    ScanWorker *worker = scan_worker_new(ug_scan_thrd_mgr, list);
    if (!worker) return;
    worker->Start();
  }
}

void stop_workers(int list, u32 now, u32 before) {
  if (now < before) scan_workers_stop(ug_scan_thrd_mgr, list, static_cast<int>(before - now));
}

void read_bios_uuid() {
  if (g_bios_uuid[0]) return;
  char uuid[sizeof g_bios_uuid] = {};
  if (smbios_system_uuid(*ce_general_firmware, uuid, sizeof uuid) == 0)
    memcpy(g_bios_uuid, uuid, sizeof uuid);
}

// name in the folder that holds dir ("" without dir).
std::string beside(const char *dir, const char *name) {
  if (!dir || !*dir) return "";
  const char *slash = strrchr(dir, '/');
  if (!slash || slash == dir) return "";
  return std::string(dir, static_cast<size_t>(slash - dir)) + "/" + name;
}

[[noreturn]] void ownership_failed(const char *path, int err) {
  EventLogArg file("File", path);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOwnershipFailedEvent, &file, &reason);
  _exit(77);
}

// The folder of the restricted user's own programs inside parent, made when
// missing and given to uid:gid with mode; a link or file planted in its
// place is left alone, and those programs go without the folder. parent,
// root's since the take-back, gets parent_mode (0: as it is).
void give_user_folder(const char *parent, mode_t parent_mode, uid_t uid, gid_t gid, mode_t mode) {
  if (!parent || !*parent) return;
  const int dirfd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  struct stat parent_st;
  if (parent_mode && fstat(dirfd, &parent_st) == 0 && parent_st.st_uid == 0 &&
      (parent_st.st_mode & 07777) != parent_mode && fchmod(dirfd, parent_mode) != 0)
    ownership_failed(parent, errno);
  const std::string path = std::string(parent) + "/" + kUserFolder;
  if (mkdirat(dirfd, kUserFolder, mode) != 0 && errno != EEXIST) ownership_failed(path.c_str(), errno);
  const int fd = openat(dirfd, kUserFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(dirfd);
  if (fd < 0) {
    EventLogArg file("File", path.c_str());
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOwnershipFailedEvent, &file,
                    &reason);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || ((st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0) ||
      ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0))
    ownership_failed(path.c_str(), errno);
  close(fd);
}

// The restricted user writes its programs' log lines and crash dumps, and
// nothing else of the installation.
void give_user_folders(uid_t uid, gid_t gid) {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) return;
  give_user_folder(dirs->slot[INSTALL_DIR_ELOG], 0, uid, gid, 0755);
  // The user reaches its dump folder through root's, which it cannot list.
  give_user_folder(dirs->slot[INSTALL_DIR_EDUMP], kRootDumpDirMode, uid, gid, kUserDumpDirMode);
}

void prepare_onaccess_helper(gid_t gid, int setuid_program) {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (dirs && runtime_settings_get_bool("features.onaccess.enabled", false))
    dir_group_ensure(dirs->slot[INSTALL_DIR_LIB], "trov_sci", setuid_program, gid);
}

// Made by root when missing and given to the user; only a regular file
// with one name, reached from the run folder's descriptor.
void hand_over_lock_file(uid_t uid, gid_t gid) {
  const int dirfd = run_folder_open();
  if (dirfd < 0) return;
  int fd = dirfd_open_file(dirfd, kSettingsLockFile, O_RDONLY | O_CREAT, 0600, uid);
  if (fd < 0 && errno == EPERM) fd = dirfd_open_file(dirfd, kSettingsLockFile, O_RDONLY, 0, 0);
  close(dirfd);
  if (fd < 0) return;
  (void)!fchown(fd, uid, gid);
  close(fd);
}

}  // namespace

CEGeneral::CEGeneral(const char *path) : CEJsonPathObserver(path), bios_uuid(g_bios_uuid) {
  json_t *v = Value();
  if (zorvs_itype && zorvs_itype->use_system_locale) {
    for (const char *file : kLocaleFiles) {
      if (access(file, F_OK) != 0) continue;
      if (locale_file_lang(file, lang_buf, sizeof lang_buf) == 0) lang = lang_buf;
      break;
    }
  } else {
    lang = read_string(v, "lang");
    language = read_string(v, "language");
  }

  restart_ex_unavailable_time_delay = read_u32(v, "restart_ex_unavailable_time_delay");
  if (restart_ex_unavailable_time_delay <= 9) restart_ex_unavailable_time_delay = 10;
  agent_start_window = restart_ex_unavailable_time_delay + 9;
  restart_sigerr_time_min_delta = read_u32(v, "restart_sigerr_time_min_delta");
  restart_sigerr_max_count = read_u32(v, "restart_sigerr_max_count");
  num_thrd_fast = read_workers(v, "num_thrd_fast");
  num_thrd_shared = read_workers(v, "num_thrd_shared");
  num_thrd_normal = read_workers(v, "num_thrd_normal");
  if (num_thrd_normal == 0) zero_workers_event("num_thrd_normal");
  if (num_thrd_fast == 0) zero_workers_event("num_thrd_fast");
  if (num_thrd_shared == 0 && (num_thrd_normal == 0 || num_thrd_fast == 0)) num_thrd_shared = 1;

  const char *restricted = read_string(v, "restricted_user");
  // On-access scanning does not keep the daemon root: only its own agent
  // row keeps root (fanotify needs it), the others switch to this user.
  if (zorvs_itype && zorvs_itype->gui_enabled) return;
  resolve_restricted_user(restricted);
  if (!g_identity.resolved) return;
  uid = g_identity.uid;
  gid = g_identity.gid;
  user = strdup(g_identity.user.c_str());
  home = strdup(g_identity.home.c_str());
  if (!user || !home) abort();
}

CEGeneral::~CEGeneral() {
  free(home);
  free(user);
}

void ce_general_attach() {
  ce_general = new CERefCounter<CEGeneral>(kGeneralSettingsPath, scan_threads_adjust, nullptr,
                                           true);
  ce_general_apply_locale();
  read_bios_uuid();
  if (!g_bios_uuid[0])
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kNoBiosUuidEvent);
  mdm_set_svm_uuid(g_bios_uuid);
}

void ce_general_release() { ce_observer_release(&ce_general); }

i32 ce_general_uid(const CEGeneral *g) { return g->uid; }
i32 ce_general_gid(const CEGeneral *g) { return g->gid; }
u32 ce_general_num_thrd_fast(const CEGeneral *g) { return g->num_thrd_fast; }
u32 ce_general_num_thrd_shared(const CEGeneral *g) { return g->num_thrd_shared; }
u32 ce_general_num_thrd_normal(const CEGeneral *g) { return g->num_thrd_normal; }
const char *ce_general_language(const CEGeneral *g) { return g->language; }
const char *ce_general_bios_uuid(const CEGeneral *g) { return g->bios_uuid; }

const char *ce_general_sock_path(const CEGeneral *g) {
  return read_string(g->Value(), "sock_path");
}

int scan_threads_adjust(void *, CEGeneral *now, CEGeneral *before) {
  if (!ug_scan_thrd_mgr) return 0;
  start_workers(SCAN_LIST_ANY, now->num_thrd_shared, before ? before->num_thrd_shared : 0);
  start_workers(SCAN_LIST_FAST, now->num_thrd_fast, before ? before->num_thrd_fast : 0);
  start_workers(SCAN_LIST_NORMAL, now->num_thrd_normal, before ? before->num_thrd_normal : 0);
  if (before) {
    stop_workers(SCAN_LIST_FAST, now->num_thrd_fast, before->num_thrd_fast);
    stop_workers(SCAN_LIST_NORMAL, now->num_thrd_normal, before->num_thrd_normal);
    stop_workers(SCAN_LIST_ANY, now->num_thrd_shared, before->num_thrd_shared);
  }
  return 0;
}

void ce_general_take_back_install_dirs() {
  if (geteuid() != 0) return;
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) return;
  char **slot = dirs->slot;
  for (int tree : {INSTALL_DIR_BIN, INSTALL_DIR_LIB, INSTALL_DIR_SBIN, INSTALL_DIR_ELIB,
                   INSTALL_DIR_ELOCALE, INSTALL_DIR_ESHARE, INSTALL_DIR_ERSRC, INSTALL_DIR_EBASE,
                   INSTALL_DIR_ECACHE, INSTALL_DIR_EETC})
    root_tree_take_back(slot[tree], nullptr);
  for (int tree : {INSTALL_DIR_ELOG, INSTALL_DIR_EDUMP}) root_tree_take_back(slot[tree], kUserFolder);
  for (const char *folder : kDefaultRootFolders)
    root_tree_take_back(beside(slot[INSTALL_DIR_EBASE], folder).c_str(), nullptr);
  // Root's run folder, for the locks the install's processes share; the
  // start goes on without one, and so do updates, each refused.
  const int run = run_folder_open();
  if (run < 0) refused_entry_event(run_folder_path().c_str(), errno);
  if (run >= 0) close(run);
}

void ce_general_apply_user() {
  CEGeneral *g = ce_general->Get();
  if (g->uid == -1) {
    give_user_folders(0, 0);
    prepare_onaccess_helper(0, 0);
    g->Unref();
    return;
  }
  const uid_t uid = static_cast<uid_t>(g->uid);
  const gid_t gid = static_cast<gid_t>(g->gid);
  give_user_folders(uid, gid);
  prepare_onaccess_helper(gid, 1);
  initgroups_or_exit(g->user, gid);
  hand_over_lock_file(uid, gid);
  g->Unref();
}

void ce_general_set_user_environment(const CEGeneral *g) {
  if (g->home) setenv("HOME", g->home, 1);
  // Checked with the user's own rights: root's TMPDIR (a folder of its
  // own, say) is not passed on to a program that cannot use it.
  tmpdir_check();
}

void ce_general_apply_locale() {
  CEGeneral *g = ce_general->Get();
  // What leaves here travels in the environment of every program started
  // later: a name beyond the bounds (a hand-edited store) stays unused.
  if (g->lang && *g->lang &&
      settings_locale_name_valid("daemon.settings.general.lang", g->lang, strlen(g->lang))) {
    setlocale(LC_ALL, g->lang);
    setenv("LANG", g->lang, 1);
    install_type_init(nullptr, nullptr, nullptr, 0);
  }
  const char *language = g->language ? g->language : "";
  if (!settings_locale_name_valid("daemon.settings.general.language", language, strlen(language)))
    language = "";
  set_language_env(language, 1, 0);
  g->Unref();
}

int ce_general_print_bios_uuid() {
  read_bios_uuid();
  if (!g_bios_uuid[0]) return 1;
  printf("BIOS UUID: %s\n", g_bios_uuid);
  return 0;
}

int locale_file_lang(const char *path, char *out, size_t size) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  std::string value;
  bool found = false;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    const char *s = line + strspn(line, " \t");
    if (strncmp(s, "export ", 7) == 0) s += 7 + strspn(s + 7, " \t");
    if (strncmp(s, "LANG=", 5) != 0) continue;
    s += 5;
    std::string v(s, strcspn(s, "\r\n"));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = v;
    found = true;
  }
  fclose(f);
  if (!found || value.empty() || value.size() >= size) return -1;
  memcpy(out, value.c_str(), value.size() + 1);
  return 0;
}
