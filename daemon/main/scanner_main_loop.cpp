// The scanner's main loop: installs its signals, creates what client
// requests need (name caches, the request queue, the worker pools, its own
// connection), runs the run loop until SIGTERM has stopped the queue and the
// last worker has left, then takes everything down in order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "daemon/config/ce_observer.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/launch_log.h"
#include "daemon/core/name_cache.h"
#include "daemon/core/request_queue.h"
#include "daemon/scan/scan_session.h"
#include "daemon/core/system_info.h"
#include "daemon/dispatch/dispatch.h"
#include "daemon/dispatch/queue_stop.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/dispatch/resource_table.h"
#include "daemon/dispatch/self_connection.h"
#include "daemon/events/event_queue.h"
#include "daemon/stats/security_status.h"
#include "daemon/logs/debug_disklog.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/stats/reports.h"
#include "daemon/stats/statistics.h"
#include "daemon/stats/status_services.h"
#include "daemon/main/scanner.h"
#include "daemon/main/startup_steps.h"
#include "daemon/manager/manager_signals.h"
#include "daemon/guests/status_timers.h"
#include "daemon/guests/sva_machines.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/services/stream_services.h"
#include "daemon/observers/ce_general.h"
#include "daemon/onaccess/onaccess_device.h"
#include "daemon/onaccess/onaccess_cache.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/update/update_control.h"
#include "daemon/tasks/cpu_count.h"
#include "daemon/tasks/table/periodic_tasks_thread.h"
#include "daemon/tasks/thread_tag.h"
#include "ipc/run_loop.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/host_callbacks.h"
#include "platform/install_dirs.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"
#include "platform/qor_socket.h"
#include "platform/signals.h"
#include "platform/proc/run_cmd.h"

volatile sig_atomic_t dp_signal_invoked = 0;
pid_t ug_scanner_pid = 0;

namespace {

constexpr u32 kRequestLists = 2;
constexpr u32 kOnAccessCacheEntries = 8192;
constexpr int kStatusStartFlags = 7;
constexpr int kSchedulerStartEvent = 1;
constexpr const char *kDazukofsIgnore = "/dev/dazukofs.ign";
// A clean stop takes well under a second; the deadline only ends one that
// something outside the scanner holds (a read that never returns).
constexpr unsigned kStopDeadlineSeconds = 15;
constexpr int kStopDeadlineExit = 75;
constexpr const char *kSchedulerSettingsPath = "daemon.settings.scheduler.settings";

constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kFileOpenEvent = 0x15100059;
constexpr u32 kThreadAttributesEvent = 0x151000D3;
constexpr u32 kPeriodicThreadEvent = 0x151000F8;
constexpr u32 kSubmissionFailedEvent = 0x151000FC;
constexpr u32 kUnknownSubmissionReason = 0x14100023;
constexpr u32 kSubmissionReasons[] = {0x14100000, 0x14100002, 0x15100145, 0x15100146, 0x15100147,
                                      0x15100148, 0x1410000A, 0x14100027, 0x15100129, 0x15100149,
                                      0x1510014A, 0x1510007A, 0x1510014B, 0x1510014C};

// The queue the stop handler wakes: taken by the handler, so it wakes once.
std::atomic<CRQueue *> g_stop_queue{nullptr};
ScanThreadManager g_thread_manager;
CERefCounter<CEJsonPathObserver> *g_scheduler_watch = nullptr;
int g_dazukofs_ignore = -1;
pthread_mutex_t g_threatlog_mutex = PTHREAD_MUTEX_INITIALIZER;

void log_errno(u32 event_id, int err) {
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason);
}

void on_stop_deadline(int) {
  launch_log("stop deadline of %u s passed, exiting", kStopDeadlineSeconds);
  _exit(kStopDeadlineExit);
}

// The stop: every scan's reads fail from here on, so a scan ends at its
// next read whoever asked for it; the queue stops; and whatever still
// holds the scanner after the deadline does not hold it longer. Safe in a
// signal handler.
void begin_stop(CRQueue *queue) {
  stream_reads_stop_all();
  alarm(kStopDeadlineSeconds);
  crqueue_signal_stop(queue);
}

void install_signals() {
  signal_install(SIGALRM, on_stop_deadline, 1);
  signal_install(SIGINT, on_dump_signal, 1);
  signal_install(SIGUSR1, SIG_DFL, 1);
  signal_install(SIGHUP, SIG_IGN, 1);
  signal_install(SIGTERM, on_scanner_stop_signal, 1);
  signal_install(SIGPIPE, SIG_IGN, 1);
  signal_install(SIGCHLD, on_ignored_signal, 1);
  signal_install(SIGUSR2, on_ignored_signal, 1);
}

void open_dazukofs_ignore() {
  if (ug_support_dazuko != 1 || !ug_use_dazukofs) return;
  g_dazukofs_ignore = open(kDazukofsIgnore, O_RDONLY | O_CLOEXEC);
  if (g_dazukofs_ignore >= 0) return;
  const int err = errno;
  EventLogArg file("File", kDazukofsIgnore);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kFileOpenEvent, &file, &reason);
}

// The scanner's manager pid is 0: signalling it would reach the whole
// process group, so the scanner only ends.
[[noreturn]] void fail_and_stop_manager(u32 event_id, int err) {
  if (daemon_state.manager_pid) kill(static_cast<pid_t>(daemon_state.manager_pid), SIGTERM);
  log_errno(event_id, err);
  _exit(71);
}

void prepare_periodic_attributes(pthread_attr_t *attributes) {
  int err = pthread_attr_init(attributes);
  if (err == 0) err = pthread_attr_setstacksize(attributes, kPeriodicTasksThreadStack);
  if (err != 0) fail_and_stop_manager(kThreadAttributesEvent, err);
}

void dump_worker_trace() {
  if (ug_scan_thrd_mgr) scan_workers_dump_trace(ug_scan_thrd_mgr);
}

// What the periodic-tasks thread watches: the stop signal and SIGINT.
const TaskLoopFlags g_task_flags = {&ug_signal_invoked, &dp_signal_invoked, dump_worker_trace};

pthread_t start_periodic_thread(const pthread_attr_t *attributes) {
  pthread_t thread;
  const int err = pthread_create(&thread, attributes, periodic_tasks_thread,
                                 const_cast<TaskLoopFlags *>(&g_task_flags));
  if (err != 0) {
    EventLogArg reason("Reason", err);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kPeriodicThreadEvent, &reason);
    _exit(71);
  }
  return thread;
}

void raise_scheduler_event(int event) {
  Scheduler *scheduler = scheduler_get_current();
  if (!scheduler) return;
  scheduler->RaiseEvent(event);
  scheduler->Unref();
}

void start_workers(ERunLoop *loop, CEGeneral *general) {
  scan_workers_init(&g_thread_manager);
  g_thread_manager.dispatch = dispatch_request;
  g_thread_manager.stopping = &ug_signal_invoked;
  g_thread_manager.loop = loop;
  ug_scan_thrd_mgr = &g_thread_manager;
  scan_threads_adjust(nullptr, general, nullptr);
}

// Its own connection carries the exit messages of the workers and the
// requests of the periodic tasks: a scanner without it cannot stop cleanly.
void open_self_connection() {
  if (daemon_self_open() != 0) _exit(71);
}

void shut_down(ERunLoop *loop, CEGeneral *general, pthread_t periodic_thread) {
  loop->Unref();
  launch_log("loop finish");
  if (itype_has_sva(1)) vm_policy_timers_stop();
  daemon_self_close();
  g_stop_queue.store(nullptr);
  cancel_update();
  scan_workers_destroy(&g_thread_manager);
  ug_scan_thrd_mgr = nullptr;
  qor_select_drop_timeout = 1;
  periodic_tasks_thread_stop(periodic_thread);
  sessions_end_all();
  pthread_join(periodic_thread, nullptr);
  launch_log("periodic thread finish");
  if (g_dazukofs_ignore >= 0) {
    close(g_dazukofs_ignore);
    g_dazukofs_ignore = -1;
  }
  zorvs_zalcl_brume_send_multi_part = nullptr;
  zorvs_append_threatlog = nullptr;
  if (itype_has_antivirus(1)) statistics_saveclr();
  disk_debug_write();
  status_save();
  if (itype_has_sva(1)) sva_machines_destroy();
  delete grname;
  grname = nullptr;
  delete pwname;
  pwname = nullptr;
  ah_cache_free();
  delete g_scheduler_watch;
  g_scheduler_watch = nullptr;
  scheduler_shutdown();
  crqueue_release_closed();
  general->Unref();
}

}  // namespace

void on_scanner_stop_signal(int signo) {
  const int saved = errno;
  on_stop_signal(signo);
  CRQueue *queue = g_stop_queue.exchange(nullptr);
  if (queue) {
    run_cmd_sigchld();
    begin_stop(queue);
  }
  errno = saved;
}

void on_dump_signal(int) { dp_signal_invoked = 1; }

void on_ignored_signal(int) {}

void threatlog_append_vm(const void *record, size_t length) {
  // Guest machines get logs of their own with the guest registry; until
  // then every record goes to the threat log.
  if (pthread_mutex_lock(&g_threatlog_mutex) != 0) abort();
  disklog_write(DISKLOG_SLOT_THREATS, record, static_cast<u32>(length));
  if (pthread_mutex_unlock(&g_threatlog_mutex) != 0) abort();
}

void brume_finished_sending(int result, int kind) {
  const char *server = kind == 2 ? "ZAL" : "Zorv";
  if (result == 0) {
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug",
                     "Samples submitted to %s Vigilix.NET server", server);
    return;
  }
  const u32 count = sizeof kSubmissionReasons / sizeof kSubmissionReasons[0];
  const u32 id = result > 0 && static_cast<u32>(result) < count
                     ? kSubmissionReasons[result]
                     : kUnknownSubmissionReason;
  EventLogArg label("Server", server);
  EventLogArg reason_id("BrumeReason", EventCode{id});
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_NO_STORE, EVENT_CLASS_WARNING, kSubmissionFailedEvent, &label,
                  &reason_id, &reason);
}

int scheduler_settings_changed(void *, CEJsonPathObserver *, CEJsonPathObserver *before) {
  // The first snapshot comes with the watch; the main loop loads the
  // scheduler right after.
  if (before) scheduler_reload();
  return 0;
}

void scanner_main_loop(int listen_fd) {
  install_signals();
  cpu_count_refresh();
  open_dazukofs_ignore();
  event_log_set_thread_tag(thread_tag_make(getpid(), 0, 0));
  pwname = new PWName();
  grname = new GRName();
  if (onaccess_enabled() && !ah_cache_create(kOnAccessCacheEntries)) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    _exit(71);
  }
  pthread_attr_t periodic_attributes;
  prepare_periodic_attributes(&periodic_attributes);
  zorvs_append_threatlog = threatlog_append_vm;
  if (itype_has_sva(1)) sva_machines_init();
  CEGeneral *general = ce_general->Get();

  ERunLoop *loop = run_loop_get(0);
  loop->Ref();
  crqueue_accept_sock = listen_fd;
  // The request maximum is root's part: bounded users' requests have their
  // own parts, which pause only their connections.
  crqueue = new CRQueue(new ELoopSocket(listen_fd, 0),
                        static_cast<u32>(resource_bound(Resource::kConnections)),
                        static_cast<u32>(resource_bound(Resource::kOthersQueuedRequests)),
                        crqueue_on_accept, crqueue_on_read, crqueue_on_close, kRequestLists);
  crqueue->SetUserBounds(resource_queue_bounds());
  g_stop_queue.store(crqueue);
  if (ug_signal_invoked) {
    CRQueue *queue = g_stop_queue.exchange(nullptr);
    if (queue) begin_stop(queue);
  }

  g_scheduler_watch = new CERefCounter<CEJsonPathObserver>(
      kSchedulerSettingsPath, scheduler_settings_changed, nullptr, true);
  scheduler_reload();
  // The scanner keeps the identity its start-up gave it: the restricted
  // user as real user, root as effective user. What a less privileged peer
  // names by path is opened with that peer's rights, and what it restores
  // is created new, never through a link a user could have planted.
  if (general->gid != -1) event_queue_set_group(static_cast<gid_t>(general->gid));
  sysinfo_refresh();
  ug_scanner_pid = getpid();
  if (ug_zorvs_scanner && engine_scanning_start(ug_zorvs_scanner) == -1) abort();
  security_status_update(kStatusStartFlags, nullptr);
  if (itype_has_antivirus(1)) {
    stats_init_paths(install_dirs_get(0, nullptr)->slot[INSTALL_DIR_ELOG]);
    statistics_saveclr();
  }
  start_workers(loop, general);
  raise_scheduler_event(kSchedulerStartEvent);
  open_self_connection();
  const pthread_t periodic_thread = start_periodic_thread(&periodic_attributes);
  pthread_attr_destroy(&periodic_attributes);
  if (itype_has_sva(1)) vm_policy_timers_start();

  loop->Run();
  shut_down(loop, general, periodic_thread);
}
