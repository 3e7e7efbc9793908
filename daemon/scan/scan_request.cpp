// Scan requests (message 4): one request from decoding to reply. The steps
// run in a fixed order; the read thread stops at the first one that would
// need the engine and leaves the request to a worker.
#include "daemon/scan/scan_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/door_events.h"
#include "daemon/core/file_coordination.h"
#include "daemon/core/name_cache.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/notify_windows.h"
#include "daemon/stats/collector_events.h"
#include "daemon/stats/reports.h"
#include "daemon/stats/statistics.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/descriptor_names.h"
#include "daemon/scan/peer_open.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/onaccess/rename_tracking.h"
#include "daemon/scan/scan_messages.h"
#include "daemon/scan/scan_session.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/onaccess/verdict_caches.h"
#include "daemon/protect/antispam_scan.h"
#include "daemon/protect/mount_info.h"
#include "daemon/quarantine/quarantine_owner_name.h"
#include "daemon/auth/local_accounts.h"
#include "daemon/services/process_info.h"
#include "daemon/services/result_names.h"
#include "daemon/services/syslog_settings.h"
#include "engine/services/disk_debug.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/proc_utils.h"
#include "platform/qor_path.h"
#include "platform/qor_file.h"
#include "platform/qor_sync.h"
#include "platform/qor_time.h"
#include "platform/sparse_copy.h"

namespace {

constexpr u32 kEventBadRequest = 0x1510007B;
constexpr u32 kEventRelativePath = 0x151000AB;
constexpr u32 kEventRenameInvalid = 0x151000D1;
constexpr u32 kEventCopyOpen = 0x15100059;
constexpr u32 kEventCopyRead = 0x1510005A;
constexpr u32 kEventCopyWrite = 0x1510005E;
constexpr u32 kEventCopyClose = 0x15100054;
constexpr u32 kEventTaskNotRun = 0x15100018;

constexpr u32 kClientGuestFile = 0x2000117;
constexpr u32 kRequestAnswerUnscanned = 0x1;  // DaemonReq flag set by file coordination
constexpr char kBootSectorsName[] = "BOOTSECTORS";
constexpr char kBootSectorsFeature[] = "features.vigilix_boots.enabled";
constexpr int kEventScanFound = 6;
constexpr int kEventScanNotScanned = 7;

double wall_clock_seconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

i64 setting_int(const RefInteger *value, i64 absent) { return value ? value->Get() : absent; }

const char *or_null_text(const char *text) { return text ? text : "(null)"; }

// The on-access agent's files are scanned only while its scanner is on.
bool onaccess_scanner_off(const ConfigSnapshot *snapshot, u32 sender) {
  if (sender != CLIENT_ID_FAC) return false;
  const CeConfiguration *global = snapshot->Global();
  const Plugins *plugins = global ? global->plugins() : nullptr;
  const PluginsFac *fac = plugins ? plugins->fac() : nullptr;
  const PluginsFacSettings *settings = fac ? fac->settings() : nullptr;
  return settings && setting_int(settings->scanner_enabled(), 1) == 0;
}

bool is_empty(const char *text) { return !text || !*text; }

// Maps a setting value 1-4 to the action 0-3; absent counts as 1.
int action_from_setting(const RefInteger *value) {
  const i64 v = setting_int(value, 1);
  return v >= 1 && v <= 4 ? static_cast<int>(v - 1) : 0;
}

// The action of a value that asks for a scan (0) or gives the action (1-4).
int action_from_scan_setting(const RefInteger *value) {
  const i64 v = setting_int(value, 0);
  return v >= 2 && v <= 4 ? static_cast<int>(v - 1) : 0;
}

// The file at its real path opened for reading, when it is still the
// descriptor's file; -1 otherwise.
int open_same_file(const char *name, int fd) {
  const int opened = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat at_name, passed;
  if (opened >= 0 &&
      (fstat(opened, &at_name) != 0 || fstat(fd, &passed) != 0 || !same_file(at_name, passed))) {
    close(opened);
    return -1;
  }
  return opened;
}

PWName &user_names() {
  static PWName names;
  return names;
}

// ctime text without its newline, empty when unavailable.
std::string time_text(double seconds) {
  const time_t t = static_cast<time_t>(seconds);
  char text[64];
  if (!ctime_r(&t, text)) return "";
  text[strcspn(text, "\n")] = '\0';
  return text;
}

class ScanRequestRun {
 public:
  ScanRequestRun(int list_index, DaemonReq *request, int inline_mode, ScanWorker *worker,
                 ConfigSnapshot *snapshot)
      : list_index_(list_index),
        request_(request),
        inline_(inline_mode != 0),
        worker_(worker),
        snapshot_(snapshot),
        con_(request->Con()),
        msg_(request->Message()),
        identity_(request->Identity()) {
    // The action window asks this client's user.
    daemon_set_current_con(con_);
  }

  ~ScanRequestRun() {
    if (own_fd_ >= 0) close(own_fd_);
    EndSessionUse();
    daemon_set_current_con(nullptr);
    if (ctx_.detections) detection_list_free(ctx_.detections);
    free(ctx_.scan_result);
    BufferFree(ctx_.engine_params);
    BufferFree(ctx_.information);
    BufferFree(ctx_.category);
    BufferFree(ctx_.notes);
    BufferFree(ctx_.modifications);
  }

  int Run();

 private:
  // Milliseconds since the request started, for the debug traces.
  u32 ElapsedMs() const {
    const double ms = (scan_request_clock() - start_) * 1000;
    return ms > 0 && ms < 4e9 ? static_cast<u32>(ms) : 0;
  }
  // Gives back the use of the session the scan ran in, once.
  void EndSessionUse() {
    if (session_held_) session_scan_finished(req_.session_slot, req_.session_id);
    session_held_ = false;
  }
  void ReplyError(const EventLogArg &reason) {
    EndSessionUse();
    daemon_reply_error(con_, msg_, kEventBadRequest, &reason, nullptr);
  }
  bool NeedsCoordination();
  // Whether the client holds a privilege: its connection's access level, or
  // for a request detached from its connection, a peer of uid 0.
  bool Privileged() { return con_ ? con_->AccessLevel() >= 1 : identity_.uid == 0; }
  // Whether paths the client names are opened with root's rights: for root
  // and privileged clients; others get only what they could open.
  bool OpensAsRoot() { return identity_.uid == 0 || (con_ && con_->AccessLevel() >= 1); }
  bool ResolveObject();
  void Requester();
  bool ChooseSettings();
  void SaveCopy();
  bool Examine();
  void Considered();
  int Scan();
  void NameDetections();
  void UpdateCaches();
  void ChooseAction();
  void QueueCopy(int list, bool rename_kept);
  void WriteSyslog();
  void RunEventTasks();
  void SendReply();
  void WarnLongScan(double end);

  int list_index_;
  DaemonReq *request_;
  bool inline_;
  ScanWorker *worker_;
  ConfigSnapshot *snapshot_;
  DaemonCon *con_;
  const IpcMessageHeader *msg_;
  DaemonIdentity identity_;
  ScanRequest req_{};
  ScanRequestContext ctx_{};
  double start_ = 0;

  std::string path_, display_;
  int fd_ = -1;      // the descriptor scanned, -1 for none
  int own_fd_ = -1;  // one opened here, closed at the end
  std::string named_;      // the client's path, when own_fd_ was opened from it
  bool relative_ = false;  // the client named a relative path
  bool missing_ = false;   // the client's path names nothing it can reach
  DetectionDataVersion version_{0, ""};
  char version_text_[24] = "";
  i32 av_ = 200, as_ = 100, action_ = 0, action_source_ = 0;
  const ClientKind *kind_ = nullptr;
  int scanner_index_ = CLIENT_STATS_NONE;
  std::string user_;
  std::string quarantine_owner_;
  pid_t pid_ = 0;
  u32 session_kind_ = 0, session_id_ = 0;
  bool session_held_ = false;
  CeConfiguration *config_ = nullptr;
  ScannerProfile *profile_ = nullptr;
  const ScannerProfileSettings *settings_ = nullptr;
  const char *profile_name_ = nullptr;

  bool eligible_ = false;
  bool considered_clean_ = false;
  bool unscanned_ = false;
  struct stat status_{};
  bool have_status_ = false;
  FileCacheResult mark_entry_{};
  u32 mark_ = 0;
  bool clean_looked_up_ = false;
  FileCacheResult clean_entry_{};
  bool adv_heur_ = false;
  bool quiet_ = false;
  bool requeued_ = false;
};

int ScanRequestRun::Run() {
  // 1-2: size, decoding, start.
  if (msg_->size < SCAN_REQUEST_HEADER_SIZE || !scan_request_decode(msg_, &req_)) {
    ReplyError(EventLogArg("Reason", kScanRequestReason));
    return 1;
  }
  start_ = scan_request_clock();
  rename_set_latest_stamp(req_.sender_id, req_.event_stamp);
  ctx_.message = msg_;
  ctx_.engine_params = scan_engine_params_new();
  ctx_.machine_uuid = req_.machine_uuid;
  ctx_.has_metadata = req_.metadata != nullptr;
  ctx_.list_index = list_index_;
  ctx_.client_id = req_.sender_id;
  ctx_.requester_executable = request_->ProcessPath();

  // 3: object kind.
  // The feature is read only for the one name it can change.
  const bool boot_name = (req_.path && strcmp(req_.path, kBootSectorsName) == 0) ||
                         (req_.display_name && strcmp(req_.display_name, kBootSectorsName) == 0);
  ctx_.object_kind =
      scan_object_kind(req_.flags, req_.path, req_.display_name,
                       boot_name && runtime_settings_get_bool(kBootSectorsFeature, false));
  if (req_.flags & SCAN_FLAG_MARK) ctx_.engine_mark_a = 1;
  if ((req_.flags & SCAN_FLAG_MARK_QUIET) && ctx_.object_kind != SCAN_OBJECT_MAIL)
    ctx_.engine_mark_a = ctx_.engine_mark_b = 1;
  // A mail object is never scanned inline, and the read thread has no room
  // for its later steps: a worker takes it.
  if (inline_ && ctx_.object_kind == SCAN_OBJECT_MAIL) return 0;

  // 4: a coordinator decides first on a file opened or created on a network
  // mount; the request comes back through the queue.
  if (!inline_ && NeedsCoordination() && file_coordination_request(request_, req_.path))
    return 1;

  // 5: path and display name.
  if (!ResolveObject()) return 1;
  ctx_.path = path_.c_str();
  ctx_.display_name = display_.c_str();

  // 6-7: start values; a disabled scanner answers at once.
  if (daemon_state.lock) qor_rwlock_rdlock(daemon_state.lock);
  version_.number = daemon_state.engine_build;
  memcpy(version_text_, daemon_state.engine_version, sizeof version_text_);
  version_text_[sizeof version_text_ - 1] = '\0';
  if (daemon_state.lock) qor_rwlock_unlock(daemon_state.lock);
  version_.text = version_text_;
  av_ = 100;
  const bool enabled = cecfg_scanning_enabled(snapshot_->Global()) &&
                       !onaccess_scanner_off(snapshot_, req_.sender_id);
  if (con_ && ((request_->Flags() & kRequestAnswerUnscanned) || !enabled)) {
    SendReply();
    return 1;
  }

  // 8-10: requester, statistics index, settings.
  Requester();
  if (!ChooseSettings()) return 1;
  if (req_.sender_id == kClientProxy) {
    if (const char *protocol = id_name_lookup(static_cast<int>(req_.client_subtype)))
      profile_name_ = protocol;
  }

  // 13: the profile asks for a scan only with an explicit 0.
  const ScannerProfileSettingsActionAv *action_av = settings_ ? settings_->action_av() : nullptr;
  const ScannerProfileSettingsEml *eml = settings_ ? settings_->eml() : nullptr;
  const bool wants_scan = (action_av && action_av->action() && action_av->action()->Get() == 0) ||
                          (eml && eml->action_as() && eml->action_as()->Get() == 0);
  if (wants_scan) {
    if (!Examine()) return 1;
    // 11-12, once the object is known to be a file there is to read.
    if (!inline_ && !considered_clean_) SaveCopy();
    if (considered_clean_) {
      if (!unscanned_) Considered();
    } else {
      const int scanned = Scan();
      if (scanned <= 0) return scanned == 0 ? 0 : 1;
      UpdateCaches();
    }
  }

  // 22-25
  ChooseAction();
  quiet_ = (ctx_.object_kind == SCAN_OBJECT_FILE || ctx_.object_kind == SCAN_OBJECT_WEB) &&
           (req_.flags & SCAN_FLAG_MARK_QUIET) && (av_ == 100 || av_ == 200 || av_ == 203);
  if (list_index_ == SCAN_LIST_FAST && av_ == 300) {
    QueueCopy(SCAN_LIST_NORMAL, false);
    requeued_ = true;
  }
  // 26-30
  if (!quiet_ && !requeued_) WriteSyslog();
  if (ctx_.object_kind == SCAN_OBJECT_MAIL) antispam_scan(ctx_.path, ctx_.notes);
  const i32 detections = ctx_.detections ? detection_list_count(ctx_.detections) : 0;
  EngineDetection *first = detections > 0 ? detection_list_get(ctx_.detections, 0) : nullptr;
  if (first && list_index_ == SCAN_LIST_NORMAL &&
      (scanner_index_ == CLIENT_STATS_DESKTOP || scanner_index_ == CLIENT_STATS_ONACCESS)) {
    status_set_restart_pending(first->code);
    scom_malware_event(av_, first->object, first->threat, first->action,
                       ctx_.category ? BufferData(ctx_.category) : "",
                       detection_malware_severity(first->code),
                       detection_alert_severity(first->code),
                       detection_alert_priority(first->code), static_cast<u64>(session_id_));
  }
  if (list_index_ == SCAN_LIST_NORMAL || (list_index_ == SCAN_LIST_FAST && av_ == 400)) {
    if (ctx_.object_kind == SCAN_OBJECT_MAIL && !user_.empty()) {
      const size_t bar = user_.find('|');
      const std::string sender = user_.substr(0, bar);
      const std::string recipient = bar == std::string::npos ? "" : user_.substr(bar + 1);
      report_add_threat(bar == std::string::npos ? nullptr : recipient.c_str(), sender.c_str(),
                        first && first->threat ? first->threat : "unknown", av_, as_, action_);
    }
    RunEventTasks();
  }
  if (!quiet_ && !requeued_)
    stats_count_result(scanner_index_, av_, as_, action_, ctx_.scan_result);

  // 31-32
  SendReply();
  WarnLongScan(scan_request_clock());
  return 1;
}

// The on-access agent's open or create of a file on a network mount, when
// the settings ask for coordinated access and no coordinator decided yet.
bool ScanRequestRun::NeedsCoordination() {
  if (!req_.path || (request_->Flags() & DAEMON_REQ_COORDINATED) ||
      req_.sender_id != CLIENT_ID_FAC || !(req_.flags & (SCAN_FLAG_OPEN | SCAN_FLAG_CREATE)))
    return false;
  const CeConfiguration *global = snapshot_->Global();
  const Plugins *plugins = global ? global->plugins() : nullptr;
  const PluginsFac *fac = plugins ? plugins->fac() : nullptr;
  const PluginsFacSettings *settings = fac ? fac->settings() : nullptr;
  if (!settings || setting_int(settings->synchronize_network_access(), 0) == 0) return false;
  // Each worker keeps the table it saw last while it stays current.
  thread_local MountInfo *mounts = nullptr;
  mounts = mount_info_get(mounts);
  if (!mounts) return false;
  // Where the file lies is looked up with the rights its client has.
  struct stat status;
  if (OpensAsRoot() ? stat(req_.path, &status) != 0
                    : !con_ || peer_stat(req_.path, con_->Peer(), &status) != 0)
    return false;
  return mount_info_device_is_external(mounts, status.st_dev);
}

bool ScanRequestRun::ResolveObject() {
  path_ = request_->Text() ? request_->Text() : (req_.path ? req_.path : "");
  const int passed = request_->Fd();
  relative_ = passed < 0 && !path_.empty() && path_[0] != '/';
  if (passed >= 0) {
    // Both given is the client's fault; a copy queued here carries its
    // descriptor and the name it goes by.
    if (req_.path && !request_->Text() && door_event_due(request_->Con(), "SCAN_PATH_AND_FD")) {
      EventLogArg reason("Reason", kScanRequestReason);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventBadRequest, &reason);
    }
    fd_ = passed;
    // The descriptor is read as itself, with the rights it was opened
    // with: a path-only one was opened without any.
    const int status_flags = fcntl(passed, F_GETFL);
    if (status_flags < 0 || (status_flags & O_PATH)) {
      ReplyError(EventLogArgErrno("Reason", EACCES));
      return false;
    }
    const bool write_only = (status_flags & O_ACCMODE) == O_WRONLY;
    // Read through its real path with root's rights: only for a client
    // whose paths are opened so, as a path it names would be.
    if (write_only && !OpensAsRoot()) {
      ReplyError(EventLogArgErrno("Reason", EACCES));
      return false;
    }
    // Records name the file the descriptor is. The client's own text only
    // where the file has no name, or from root and the appliance's agents
    // (their identification held them to root or the configured user).
    const bool trusted_name = !is_empty(req_.display_name) &&
                              (identity_.uid == 0 || (identity_.kind && identity_.kind->own_user));
    char *real = write_only || !trusted_name ? descriptor_name(passed) : nullptr;
    if (write_only) {
      own_fd_ = real ? open_same_file(real, passed) : -1;
      if (own_fd_ >= 0) fd_ = own_fd_;
    }
    if (real && !trusted_name) display_ = real;
    free(real);
    char name[32];
    snprintf(name, sizeof name, "/dev/fd/%d", fd_);
    path_ = name;
  } else if (!OpensAsRoot() && req_.sender_id != kClientGuestFile) {
    // A peer without privileges only gets files it could open itself,
    // whatever form its path has, and the scan, the copy and the actions
    // work on what it opened; a request that names nothing it opens (no
    // path, or the boot sectors the scanner would read with its own
    // rights) is refused. A missing file is not looked for again. A guest
    // file's path names a file in the guest: it goes to the guest's agent
    // as given and is never opened here.
    if (path_.empty() || ctx_.object_kind == SCAN_OBJECT_BOOT_SECTORS) {
      ReplyError(EventLogArgErrno("Reason", EACCES));
      return false;
    }
    struct stat opened;
    own_fd_ = con_ ? peer_open(path_.c_str(), con_->Peer(), &opened) : -1;
    if (!con_) errno = EACCES;
    if (own_fd_ < 0 && errno != ENOENT) {
      ReplyError(EventLogArgErrno("Reason", errno));
      return false;
    }
    missing_ = own_fd_ < 0;
    if (own_fd_ >= 0) {
      named_ = path_;
      if (is_empty(req_.display_name)) display_ = path_;
      fd_ = own_fd_;
      char name[32];
      snprintf(name, sizeof name, "/dev/fd/%d", fd_);
      path_ = name;
      // A worker takes the request on, perhaps detached from the
      // connection and its peer's credentials: it scans what was opened
      // here, under the name it goes by.
      if (inline_) {
        request_->SetText(is_empty(req_.display_name) ? named_.c_str() : req_.display_name);
        request_->SetFd(own_fd_);
        own_fd_ = -1;
      }
    }
  }
  // A copy queued again names its object by the path it carries, which a
  // reported rename may have moved since the message was sent.
  if (request_->Text()) display_ = request_->Text();
  if (display_.empty()) display_ = is_empty(req_.display_name) ? path_ : req_.display_name;
  return true;
}

void ScanRequestRun::Requester() {
  kind_ = client_kind_find(req_.sender_id);
  if (relative_ && req_.sender_id != kClientGuestFile &&
      door_event_due(request_->Con(), "RELATIVE_PATH")) {
    EventLogArg file("File", (named_.empty() ? path_ : named_).c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventRelativePath, &file);
  }
  const int row = kind_ ? kind_->stats_group : CLIENT_STATS_NONE;
  if (req_.sender_id == kClientProxy) {
    if (req_.client_subtype >= kProxyMailFirst && req_.client_subtype <= kProxyMailLast)
      scanner_index_ = CLIENT_STATS_MAIL;
    else if (req_.client_subtype >= kProxyWebFirst && req_.client_subtype <= kProxyWebLast)
      scanner_index_ = CLIENT_STATS_WEB;
    else
      scanner_index_ = row;
  } else if (ctx_.object_kind == SCAN_OBJECT_FILE && row == CLIENT_STATS_MAIL) {
    scanner_index_ = 3;
  } else {
    scanner_index_ = row;
  }

  user_ = req_.user ? req_.user : "";
  pid_ = static_cast<pid_t>(req_.pid);
  ctx_.user_id = 0;
  const u32 id = req_.sender_id;
  if (id == kClientGui || id == kClientOnaccess || id == kClientProxy ||
      id == kClientCoordinator) {
    if (identity_.uid != 0 && identity_.uid != static_cast<uid_t>(-1)) {
      ctx_.user_id = identity_.uid;
      user_ = identity_.user_name ? identity_.user_name : "";
    } else if (req_.user) {
      ctx_.user_id = static_cast<u32>(strtoul(req_.user, nullptr, 10));
      user_ = user_names().Get(ctx_.user_id);
    } else {
      user_ = identity_.user_name ? identity_.user_name : "";
    }
    if (!(id == kClientOnaccess && identity_.uid == 0)) pid_ = identity_.pid;
  }
  ctx_.user = user_.c_str();
  // The user text is kept as sent for some clients: only a privileged peer
  // names whose quarantine folder the scan's objects go to.
  const char *owner = quar_scan_owner(user_.c_str(), Privileged(), identity_.user_name);
  quarantine_owner_ = owner ? owner : "";
  ctx_.quarantine_owner = quarantine_owner_.c_str();
}

bool ScanRequestRun::ChooseSettings() {
  // A client without privileges scans only in the sessions it opened: a
  // session's log, profile and engine settings are its owner's.
  const bool own_sessions_only = !OpensAsRoot();
  if (!own_sessions_only || con_)
    ctx_.engine_session =
        session_acquire(req_.session_slot, req_.session_id, &session_kind_, &session_id_,
                        &config_, &profile_, own_sessions_only ? con_ : nullptr);
  ctx_.session_handle = session_id_ != 0;
  session_held_ = session_id_ != 0;
  if (!config_) config_ = snapshot_->GetMachineConfig(req_.machine_uuid);
  if (!config_) {
    ReplyError(EventLogArg("Reason", req_.machine_uuid ? req_.machine_uuid : "null"));
    return false;
  }
  if (!profile_)
    profile_ = select_scanner_profile(config_, kind_ ? kind_->client_id : req_.sender_id,
                                      req_.client_subtype, req_.name, 0);
  if (!profile_) {
    ReplyError(EventLogArg("Reason", req_.name ? req_.name : client_kind_name(req_.sender_id)));
    return false;
  }
  settings_ = profile_->settings();
  profile_name_ = req_.name;
  if (settings_) {
    ctx_.profile.action_av_action =
        static_cast<i32>(setting_int(settings_->action_av() ? settings_->action_av()->action()
                                                             : nullptr, 0));
    ctx_.profile.eml_action_as = static_cast<i32>(
        setting_int(settings_->eml() ? settings_->eml()->action_as() : nullptr, 0));
    ctx_.profile.quarantine_enabled = setting_int(settings_->av_quarantine_enabled(), 0) != 0;
    ctx_.profile.preserve_atime = setting_int(settings_->preserve_atime(), 0) != 0;
  }
  return true;
}

// A copy of the object for later study, under a bare file-name prefix of the
// profile in the temporary directory, created exclusively with mode 0600.
void ScanRequestRun::SaveCopy() {
  const RefString *setting = settings_ ? settings_->scan_obj_save() : nullptr;
  const char *prefix = setting ? setting->Get() : nullptr;
  if (is_empty(prefix)) return;
  if (strchr(prefix, '/') || strstr(prefix, "..")) {
    EventLogArgErrno reason("Reason", EINVAL);
    EventLogArg file("File", prefix);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventCopyOpen, &reason, &file);
    return;
  }
  // The descriptor scanned is read where it is, so that a client's keeps
  // its position. Without one, only root and privileged clients have their
  // paths opened here.
  int source = fd_;
  if (source < 0 && OpensAsRoot()) {
    source = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } else if (source < 0) {
    errno = missing_ ? ENOENT : EACCES;
  }
  if (source < 0) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg file("File", path_.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventCopyOpen, &reason, &file);
    return;
  }
  const int owned = source == fd_ ? -1 : source;
  // Only a regular file is copied, and only as much as it holds as the
  // copy starts: a pipe or a device would hold the worker or fill the disk.
  struct stat source_status;
  if (fstat(source, &source_status) != 0 || !S_ISREG(source_status.st_mode)) {
    EventLogArgErrno reason("Reason", EINVAL);
    EventLogArg file("File", path_.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventCopyOpen, &reason, &file);
    if (owned >= 0) close(owned);
    return;
  }
  char copy_path[4096];
  _qor_file_t_ *copy = qor_file_create_temp(prefix, copy_path, sizeof copy_path, nullptr);
  if (!copy) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg file("File", prefix);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventCopyOpen, &reason, &file);
    if (owned >= 0) close(owned);
    return;
  }
  // The copy costs what the object holds: its holes stay holes. The first
  // failure ends it with one event, and a part of a copy is not kept.
  const SparseCopyResult copied = sparse_copy(source, 0, qor_file_get_fd(copy), 0);
  bool whole = copied.failure == SparseCopyFailure::kNone;
  if (!whole) {
    const bool read_failed = copied.failure == SparseCopyFailure::kRead;
    EventLogArgErrno reason("Reason", copied.error);
    EventLogArg file("File", read_failed ? path_.c_str() : copy_path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR,
                    read_failed ? kEventCopyRead : kEventCopyWrite, &reason, &file);
  }
  if (qor_file_close(copy) != 0 && whole) {
    whole = false;
    EventLogArgErrno reason("Reason", errno);
    EventLogArg file("File", copy_path);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventCopyClose, &reason, &file);
  }
  // Only its owner removes a name in the sticky temporary folder, so the
  // name is still the copy made above.
  if (!whole) unlink(copy_path);
  if (owned >= 0) close(owned);
}

// 14-17: cache eligibility, the object's status, renames, the event's
// settings. false when the request is finished.
bool ScanRequestRun::Examine() {
  const u32 flags = req_.flags;
  eligible_ = ctx_.object_kind == SCAN_OBJECT_FILE && req_.session_slot == 0 &&
              req_.session_id == 0 && !(flags & SCAN_FLAG_NO_CACHE) &&
              (flags & (SCAN_FLAG_OPEN | SCAN_FLAG_CREATE | SCAN_FLAG_EXECUTE));
  // Boot sectors name nothing on disk to examine; a parameter list only
  // when it comes with a descriptor or a name its client found missing.
  const bool on_disk =
      ctx_.object_kind != SCAN_OBJECT_BOOT_SECTORS &&
      (ctx_.object_kind != SCAN_OBJECT_PARAM_LIST || fd_ >= 0 || missing_);
  if (req_.sender_id == kClientGuestFile) {
    eligible_ = false;
  } else if (on_disk) {
    int rc;
    if (fd_ >= 0) {
      rc = fstat(fd_, &status_);
    } else if (path_.empty()) {
      status_ = {};
      status_.st_mode = S_IFREG;
      status_.st_size = 1;
      rc = 0;
    } else if (missing_) {
      rc = -1;
      errno = ENOENT;
    } else {
      rc = stat(path_.c_str(), &status_);
    }
    have_status_ = rc == 0 && (fd_ >= 0 || !path_.empty());
    if (rc != 0 && errno == ENOENT) {
      eligible_ = false;
      considered_clean_ = true;
    } else if (rc != 0) {
      status_ = {};
      status_.st_mode = S_IFREG;
    } else if (!S_ISREG(status_.st_mode)) {
      eligible_ = false;
      considered_clean_ = !(flags & SCAN_FLAG_RENAME) || !S_ISDIR(status_.st_mode);
    }
    // A session's client names what it means to have scanned: an object
    // with nothing the engine could read is not scanned, never clean.
    unscanned_ = considered_clean_ && session_held_;
  }

  if (flags & SCAN_FLAG_RENAME) {
    const bool directory = have_status_ && S_ISDIR(status_.st_mode);
    // Only the on-access agent, running privileged, reports renames.
    const bool trusted = req_.sender_id == kClientOnaccess && Privileged();
    if (directory && trusted) {
      if (!is_empty(req_.display_name) && !path_.empty()) {
        rename_record(req_.event_stamp, req_.display_name, path_.c_str());
      } else {
        EventLogArgErrno reason("Reason", EINVAL);
        EventLogArg file2("File2", path_.empty() ? "NULL" : path_.c_str());
        EventLogArg file1("File1", is_empty(req_.display_name) ? "NULL" : req_.display_name);
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventRenameInvalid, &reason,
                        &file2, &file1);
      }
    } else if (!directory) {
      display_ = named_.empty() ? path_ : named_;
      ctx_.display_name = display_.c_str();
    }
    considered_clean_ = true;
    eligible_ = false;
  }

  if (eligible_) {
    mark_entry_ = file_cache_lookup(ah_cache, &status_, 0);
    mark_ = mark_entry_.value;
  }
  const ScannerProfileSettingsAvCreate *create = settings_ ? settings_->av_create() : nullptr;
  if ((flags & SCAN_FLAG_CREATE) || mark_ == 3) {
    if (create) {
      ctx_.rtp_override = static_cast<i32>(setting_int(create->scan_obj_rtp(), 0));
      ctx_.sfx_override = static_cast<i32>(setting_int(create->scan_obj_sfx(), 0));
      ctx_.adv_heur_override = static_cast<i32>(setting_int(create->scan_adv_heur(), 0));
      ctx_.no_default_archives_override = setting_int(create->scan_def_arch(), 1) == 0;
      ctx_.archive_max_level =
          static_cast<i32>(setting_int(create->scan_archive_max_level(), 10));
      ctx_.archive_max_size = static_cast<i32>(setting_int(create->scan_archive_max_size(), 0));
    }
  } else if (flags & SCAN_FLAG_EXECUTE) {
    ctx_.adv_heur_override =
        static_cast<i32>(setting_int(settings_ ? settings_->av_exec_scan_adv_heur() : nullptr, 1));
  }
  if (mark_ == 3) ctx_.adv_heur_override |= 1;
  ctx_.event_type = (flags & SCAN_FLAG_OPEN)     ? 1
                    : (flags & SCAN_FLAG_CREATE)  ? 3
                    : (flags & SCAN_FLAG_EXECUTE) ? 2
                                                  : 0;
  adv_heur_ = ctx_.adv_heur_override != 0 ||
              setting_int(settings_ ? settings_->av_scan_adv_heur() : nullptr, 0) != 0;
  return true;
}

void ScanRequestRun::Considered() {
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "File %s considered clean",
                   display_.empty() ? path_.c_str() : display_.c_str());
  av_ = 200;
  if (DiskDebugWriter trace = uzorvs_disk_debug)
    trace(ElapsedMs(), "HOP(%s, %s, q=%i, chk=%i): cached clean", or_null_text(ctx_.path),
          or_null_text(ctx_.display_name), list_index_, inline_ ? 1 : 0);
}

// 19-21: the clean-file cache, then the scan. 1 scanned or answered, 0 the
// read thread must queue the request, -1 finished (error reply sent).
int ScanRequestRun::Scan() {
  if (eligible_ && mark_ != 3) {
    clean_entry_ = clean_file_cache_lookup(
        &status_, static_cast<u32>(scanner_profile_generation(profile_)));
    const u32 cached = clean_entry_.value;
    clean_looked_up_ = true;
    if (cached == 1 || (cached == 2 && !adv_heur_)) {
      Considered();
      return 1;
    }
  }
  if (inline_) {
    if (DiskDebugWriter trace = uzorvs_disk_debug)
      trace(ElapsedMs(), "HOP(%s, %s): not in cache", or_null_text(ctx_.path),
            or_null_text(ctx_.display_name));
    return 0;
  }

  if (ctx_.object_kind == SCAN_OBJECT_MAIL) ctx_.notes = BufferNew(0);
  if (req_.sender_id == kClientProxy) ctx_.modifications = BufferNew(0);
  ctx_.information = BufferNew(0);
  ctx_.category = BufferNew(0);
  stats_set_last_file(scanner_index_, ctx_.display_name);
  if (worker_) worker_->SetCurrent(pid_, ctx_.display_name);
  ScanGuestContext guest{con_, worker_, req_.machine_uuid, req_.guest_object};
  int changed = 0;
  av_ = scan_request_scanner(scanner_profile_scanner(profile_), &ctx_, req_.metadata,
                             have_status_ ? &status_ : nullptr, &changed,
                             req_.sender_id == kClientGuestFile ? &guest : nullptr,
                             (req_.flags & SCAN_FLAG_OBJECT_FLAGS_0X10) ? 0x10 : 0);
  if (worker_) worker_->SetCurrent(-1, nullptr);
  if (av_ == kScanRequestMalformed) {
    ReplyError(EventLogArg("Reason", kScanRequestReason));
    return -1;
  }
  if (!ctx_.scan_result) {
    as_ = 100;
  } else {
    const u32 state = ctx_.scan_result->state;
    if (state == 0x10 || state == 0x11 || state == 0x20 || state == 0x21) {
      stats_count_event(CLIENT_STATS_MAIL, (state & 0x20 ? 2 : 0) + (state & 1 ? 1 : 0));
      as_ = 300;
    } else {
      as_ = 200;
    }
  }
  if (req_.sender_id == kClientOnaccess && (changed || av_ == 400 || av_ == 300))
    QueueCopy(SCAN_LIST_NORMAL, true);
  NameDetections();
  return 1;
}

// The engine names the object by the access path it was handed (such as
// "/dev/fd/N"); replies and log lines name it by its display name.
void ScanRequestRun::NameDetections() {
  const i32 count = ctx_.detections ? detection_list_count(ctx_.detections) : 0;
  if (count <= 0 || path_.empty() || path_ == display_) return;
  for (i32 i = 0; i < count; ++i) {
    EngineDetection *d = detection_list_get(ctx_.detections, i);
    if (!d || !d->object || strncmp(d->object, path_.c_str(), path_.size()) != 0) continue;
    const char *rest = d->object + path_.size();
    if (isalnum(static_cast<unsigned char>(*rest))) continue;
    // Shown as text that still names exactly the client's file.
    char *shown = NameToText(display_.c_str());
    if (!shown) continue;
    const std::string named = shown + std::string(rest);
    free(shown);
    char *copy = strdup(named.c_str());
    if (!copy) continue;
    free(d->object);
    d->object = copy;
  }
}

void ScanRequestRun::UpdateCaches() {
  if (!eligible_) return;
  if (av_ == 200 && adv_heur_) {
    if (clean_looked_up_) clean_file_cache_store(clean_entry_, 1);
    file_cache_store(ah_cache, mark_entry_, 0);
  } else if (av_ == 200) {
    if (clean_looked_up_) clean_file_cache_store(clean_entry_, 2);
  } else if (av_ == 300 && adv_heur_) {
    file_cache_store(ah_cache, mark_entry_, 3);
  } else if (clean_looked_up_) {
    clean_file_cache_store(clean_entry_, 0);
  }
}

void ScanRequestRun::ChooseAction() {
  const ScannerProfileSettingsActionAv *av = settings_ ? settings_->action_av() : nullptr;
  switch (av_) {
    case 100:
      action_ = action_from_scan_setting(av ? av->action() : nullptr);
      action_source_ = 3;
      break;
    case 202:
      action_ = action_from_setting(av ? av->deleted() : nullptr);
      action_source_ = 4;
      break;
    case 300:
      action_ = action_from_setting(av ? av->infected() : nullptr);
      action_source_ = 5;
      break;
    case 400:
      action_ = action_from_setting(av ? av->notscanned() : nullptr);
      action_source_ = 6;
      break;
    default:
      action_ = 0;
      break;
  }
  if (ctx_.object_kind != SCAN_OBJECT_MAIL || action_ != 0) return;
  const ScannerProfileSettingsEml *eml = settings_ ? settings_->eml() : nullptr;
  switch (as_) {
    case 100:
      action_ = action_from_scan_setting(eml ? eml->action_as() : nullptr);
      action_source_ = 7;
      break;
    case 300:
      action_ = action_from_setting(eml ? eml->action_as_spam() : nullptr);
      action_source_ = 8;
      break;
    case 400:
    case 500:
      action_ = action_from_setting(eml ? eml->action_as_notscanned() : nullptr);
      action_source_ = 9;
      break;
    default:
      break;
  }
}

// A copy without connection for list 0 (or, with rename_kept, for rename
// tracking), carrying the requester's identity and the object's name, and
// the descriptor of a client whose paths are not opened as root.
void ScanRequestRun::QueueCopy(int list, bool rename_kept) {
  DaemonIdentity identity = identity_;
  const char *text = rename_kept && request_->Text() ? request_->Text() : display_.c_str();
  auto *copy = new DaemonReq(nullptr, msg_, msg_->size, &identity, text, pid_,
                             daemon_next_sequence(), request_->Flags());
  // What a client's own rights reached is scanned again as that same file,
  // not as whatever its name leads to by then.
  if (fd_ >= 0 && !OpensAsRoot()) copy->SetFd(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (rename_kept) {
    rename_keep_request(copy);
  } else if (crqueue) {
    crqueue->Enqueue(copy, static_cast<u32>(list), false);
  } else {
    copy->Unref();
  }
}

void ScanRequestRun::WriteSyslog() {
  const CeConfiguration *global = snapshot_->Global();
  const Daemon *daemon = global ? global->daemon() : nullptr;
  const DaemonSettings *settings = daemon ? daemon->settings() : nullptr;
  const DaemonSettingsSyslog *syslog = settings ? settings->syslog() : nullptr;
  const char *summ = syslog && syslog->log_format_summ() ? syslog->log_format_summ()->Get() : "";
  const char *part = syslog && syslog->log_format_part() ? syslog->log_format_part()->Get() : "";
  DetectionLineTexts texts{};
  char *shown_name = NameToText(ctx_.display_name);
  const char *name = shown_name ? shown_name : ctx_.display_name;
  texts.name = name;
  texts.info = ctx_.information ? BufferData(ctx_.information) : nullptr;
  texts.agent = kind_ ? kind_->name : client_kind_name(req_.sender_id);
  texts.profile = profile_name_;
  texts.userspec = user_.c_str();
  texts.malware_category = ctx_.category ? BufferData(ctx_.category) : nullptr;
  texts.avstatus = av_status_name(av_);
  texts.asstatus = as_status_name(as_);
  texts.hop = action_result_name(action_);

  const i32 count = ctx_.detections ? detection_list_count(ctx_.detections) : 0;
  buffer *line = BufferNew(0);
  for (i32 i = 0; i < (count > 0 ? count : 1); ++i) {
    EngineDetection *d = count > 0 ? detection_list_get(ctx_.detections, i) : nullptr;
    if (d) {
      texts.name = d->object ? d->object : name;
      texts.virus = d->threat;
      texts.action = d->action;
      texts.msgid = d->message_id;
      texts.sender = d->sender;
      texts.recipient = d->recipient;
      texts.malware_severity = detection_malware_severity(d->code);
      texts.alert_severity = detection_alert_severity(d->code);
      texts.alert_priority = detection_alert_priority(d->code);
    }
    u32 level;
    if (i == 0)
      level = (av_ == 100 || av_ == 200 || av_ == 203) && (as_ == 100 || as_ == 200)
                  ? EVENT_CLASS_SUMMALL
                  : EVENT_CLASS_SUMM;
    else
      level = d && d->code > 0x3FFFFFFF ? EVENT_CLASS_PART : EVENT_CLASS_PARTALL;
    // Clean files' lines are usually masked out: not formatted then.
    if (!event_log_class_wanted(5, level)) continue;
    syslog_format_detection(i == 0 ? summ : part, line, version_, texts);
    BufferAppend(line, "", 1);
    event_log_printf(5, level, i == 0 ? "summ" : "part", "%s", BufferData(line));
  }
  BufferFree(line);
  free(shown_name);
}

void ScanRequestRun::RunEventTasks() {
  if (!ctx_.scan_result || (ctx_.scan_result->flags & kScanFlagObjectBit23) || requeued_ ||
      av_ == 100 || av_ == 200 || av_ == 203)
    return;
  Scheduler *scheduler = scheduler_get_current();
  if (!scheduler) return;
  const std::vector<u32> tasks =
      scheduler->ServeEvent(av_ == 400 || av_ == 500 ? kEventScanNotScanned : kEventScanFound);
  if (!tasks.empty()) {
    SchedulerEnvironment env{{"AV_STATUS", av_status_name(av_)},
                             {"AS_STATUS", as_status_name(as_)},
                             {"ACTION", action_result_name(action_)}};
    const i32 count = ctx_.detections ? detection_list_count(ctx_.detections) : 0;
    if (EngineDetection *d = count > 0 ? detection_list_get(ctx_.detections, 0) : nullptr) {
      env.emplace_back("USERSPEC", user_);
      env.emplace_back("MSGID", d->message_id ? d->message_id : "");
      env.emplace_back("SENDER", d->sender ? d->sender : "");
      env.emplace_back("RECIPIENT", d->recipient ? d->recipient : "");
      env.emplace_back("VIRUS", d->threat ? d->threat : "");
    }
    for (u32 task : tasks) {
      if (scheduler->RunTask(task, env) != 0) {
        EventLogArg number("Number", task);
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventTaskNotRun, &number);
      }
    }
  }
  scheduler->Unref();
}

void ScanRequestRun::SendReply() {
  // A client that ends its session once the reply is in finds the scan done
  // with it, and the session's end closes its scan log.
  EndSessionUse();
  buffer *detection_text = nullptr;
  if (ctx_.detections && kind_ && (kind_->flags & CLIENT_KIND_DETECTION_TEXT)) {
    detection_text = BufferNew(0);
    scan_detection_list_text(ctx_.detections, detection_text);
  }
  ScanReplyFields fields{};
  fields.cookie = req_.cookie;
  fields.action = static_cast<u32>(action_);
  fields.av_status = static_cast<u32>(av_);
  fields.as_status = static_cast<u32>(as_);
  fields.data_version = version_.number;
  fields.action_source = static_cast<u32>(action_source_);
  fields.client_tag = req_.client_tag;
  fields.scanner_pid = static_cast<u32>(qor_getpid());
  fields.result = ctx_.scan_result;
  if (ctx_.modifications) {
    fields.modifications = BufferData(ctx_.modifications);
    fields.modifications_length = static_cast<u32>(BufferLength(ctx_.modifications));
  }
  if (ctx_.information && BufferLength(ctx_.information)) {
    BufferAppend(ctx_.information, "", 1);
    fields.information = BufferData(ctx_.information);
  }
  fields.detection_text = detection_text;
  u32 header[SCAN_REPLY_WORDS];
  buffer *payload = BufferNew(0);
  scan_reply_build(fields, header, payload);
  daemon_send_buffer(con_, SCAN_MESSAGE_TYPE, req_.cookie, header, payload);
  BufferFree(payload);
  BufferFree(detection_text);
}

void ScanRequestRun::WarnLongScan(double end) {
  if (list_index_ != SCAN_LIST_FAST || !(end - start_ > kLongScanSeconds)) return;
  char *exe = proc_exe_path(pid_);
  const u32 flags = req_.flags;
  const char *event = (flags & SCAN_FLAG_OPEN)      ? "OPEN"
                      : (flags & SCAN_FLAG_CREATE)  ? "CREATE"
                      : (flags & SCAN_FLAG_EXECUTE) ? "EXEC"
                                                    : "NONE";
  event_log_printf(5, EVENT_CLASS_WARNING, "warning",
                   "%s - %s - Long scan time:%dsec [ts:%s te:%s] for %s", exe ? exe : "Unknown",
                   event, static_cast<int>(end - start_), time_text(start_).c_str(),
                   time_text(end).c_str(), display_.c_str());
  free(exe);
}

}  // namespace

ScanRequestClock scan_request_clock = wall_clock_seconds;
ScanRequestScanner scan_request_scanner = ScanInternal;

int handle_scan_request(int list_index, DaemonReq *request, int inline_mode, ScanWorker *worker,
                        ConfigSnapshot *snapshot) {
  ScanRequestRun run(list_index, request, inline_mode, worker, snapshot);
  return run.Run();
}
