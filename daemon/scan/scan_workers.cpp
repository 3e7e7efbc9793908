// The scan worker threads and their manager.
#include "daemon/scan/scan_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon/core/daemon_con.h"
#include "daemon/core/launch_log.h"
#include "daemon/onaccess/dazuko.h"
#include "daemon/onaccess/onaccess_device.h"
#include "daemon/services/shm_pool.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"
#include "platform/heap_policy.h"
#include "platform/str.h"

// Runs a pool of threads that take requests from the shared queue and hand them to the manager's
// dispatcher. A worker is made by scan_worker_new, gets its thread in Start, loops in Run until
// the queue returns no request, then reports itself through scan_worker_finished. The exit message
// sent there comes back to scan_workers_on_exit_message, which joins and frees the worker; those
// left over are freed by scan_workers_destroy. The manager's mutex guards the worker map and the
// counts, and each worker's own lock guards the object and pid shown in the trace.
ScanThreadManager *ug_scan_thrd_mgr = nullptr;

namespace {

constexpr u32 kEventWorkerRefused = 0x151000F8;
constexpr u32 kEventThreadAttributes = 0x151000D3;
constexpr u32 kEventDeviceRegister = 0x15100038;
constexpr u32 kEventDeviceUnregister = 0x1510003A;
constexpr u32 kEventFileOpen = 0x15100059;
constexpr const char *kIgnoreDevice = "/dev/dazukofs.ign";
constexpr u32 kExitMessageType = 121;
constexpr size_t kWorkerStack = 0x200000;
constexpr useconds_t kLastWorkerPause = 500000;

void check(int result) {
  if (result != 0) abort();
}

void *worker_main(void *worker) {
  static_cast<ScanWorker *>(worker)->Run();
  return nullptr;
}

// The process id sits above bit 16, the worker number plus one in bits 8 to 15, and Run puts the
// connection number in the low byte. Process 1234, worker 0 and connection 5 give 0x4D20105.
// Worker 255 wraps to 0 in its byte.
u64 thread_tag(u32 number) {
  return (static_cast<u64>(getpid()) << 16) | (((number + 1) & 0xFFu) << 8);
}

// A manager without a stop flag counts as not stopping.
bool stopping(const ScanThreadManager *manager) {
  // Set from a signal handler or another thread: read atomically.
  return manager->stopping && __atomic_load_n(manager->stopping, __ATOMIC_ACQUIRE) != 0;
}

void release_worker(ScanWorker *worker) {
  check(pthread_mutex_destroy(&worker->lock));
  if (worker->started) {
    // A worker that would wait for itself is a broken caller.
    if (pthread_equal(worker->thread, pthread_self())) abort();
    check(pthread_join(worker->thread, nullptr));
  }
  // The slot goes back only after the join, since until then the thread could still be using it.
  if (ug_shm_pool && worker->slot_address) shm_pool_put(ug_shm_pool, worker->slot_address);
  delete worker;
}

// A thread's hold on the kernel file-access device while it works.
struct DeviceHold {
  DazukoRegistration *registration = nullptr;
  int ignore_fd = -1;
};

void device_hold_take(DeviceHold *hold) {
  if (ug_support_dazuko != 1) return;
  if (ug_use_dazuko2 && dazuko_register("trov_daemon", "r+", &hold->registration) != 0) {
    // Scanning on while the daemon's own reads come back to it would hang
    // it: the whole daemon stops instead.
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventDeviceRegister);
    // Signal 0 as the target means the whole process group, this process included; the exit below
    // is reached when a handler keeps the process alive.
    kill(0, SIGTERM);
    _exit(69);
  }
  if (ug_use_dazukofs) {
    hold->ignore_fd = open(kIgnoreDevice, O_RDONLY | O_CLOEXEC);
    if (hold->ignore_fd < 0) {
      // Saved at once, because building the event arguments could change errno.
      const int err = errno;
      EventLogArg file("File", kIgnoreDevice);
      EventLogArgErrno reason("Reason", err);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileOpen, &file, &reason);
    }
  }
}

void device_hold_release(DeviceHold *hold) {
  if (hold->registration && dazuko_unregister(hold->registration) != 0)
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventDeviceUnregister);
  // Resetting both fields makes a second release do nothing.
  hold->registration = nullptr;
  if (hold->ignore_fd >= 0) close(hold->ignore_fd);
  hold->ignore_fd = -1;
}

}  // namespace

void scan_workers_init(ScanThreadManager *manager) {
  check(pthread_mutex_init(&manager->mutex, nullptr));
  manager->next_number = 0;
  manager->finished = 0;
  manager->workers.clear();
}

// Every started worker must already have been told to stop, or the join waits for ever. The map is
// walked without the mutex, so no other thread may add or remove workers now.
void scan_workers_destroy(ScanThreadManager *manager) {
  // Joined before the mutex goes: a worker still leaving takes it once more.
  for (auto &entry : manager->workers) release_worker(entry.second);
  manager->workers.clear();
  check(pthread_mutex_destroy(&manager->mutex));
}

ScanWorker *scan_worker_new(ScanThreadManager *manager, int list) {
  if (list < SCAN_LIST_ANY || list > SCAN_LIST_FAST) return nullptr;
  check(pthread_mutex_lock(&manager->mutex));
  // Workers that have left their loop but are not yet joined still count towards the limit.
  if (manager->workers.size() >= kScanWorkersMax) {
    check(pthread_mutex_unlock(&manager->mutex));
    EventLogArgErrno reason("Reason", EAGAIN);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventWorkerRefused, &reason);
    return nullptr;
  }
  auto *worker = new ScanWorker();
  worker->manager = manager;
  worker->current_object[0] = '\0';
  worker->client_pid = 0;
  check(pthread_mutex_init(&worker->lock, nullptr));
  worker->started = false;
  worker->done = false;
  worker->list = list;
  worker->slot_offset = 0;
  worker->slot_address = nullptr;
  worker->slot_size = 0;
  if (ug_shm_pool) {
    // Never a wait under this lock: every slot taken belongs to a worker
    // held here, and fewer than the pool's slots are.
    worker->slot_size = ug_shm_pool->slot_size;
    worker->slot_offset = shm_pool_get(ug_shm_pool, &worker->slot_address, &worker->slot_size);
  }
  // After 4294967295 the number wraps to 0, which a long-lived worker may still hold; the
  // insertion then fails and the next number is tried. With at most 128 held, a free one is soon
  // found.
  do {
    worker->number = manager->next_number++;
  } while (!manager->workers.emplace(worker->number, worker).second);
  check(pthread_mutex_unlock(&manager->mutex));
  return worker;
}

void ScanWorker::Start() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kWorkerStack) != 0) {
    // The scanner holds no manager's pid, so it never signals: it only ends.
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventThreadAttributes, &reason);
    _exit(71);
  }
  // Held until the worker is marked started: a worker that leaves at once
  // (a stop token waiting) is released under this lock, which must find it
  // joinable and must not free it while it is being started.
  check(pthread_mutex_lock(&manager->mutex));
  // The list values -1, 0 and 1 map to the indexes 0, 1 and 2.
  ++manager->running[list + 1];
  const int result = pthread_create(&thread, &attributes, worker_main, this);
  if (result != 0) {
    EventLogArgErrno reason("Reason", result);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventWorkerRefused, &reason);
    _exit(71);
  }
  started = true;
  // From here the worker may finish and be freed by its exit message, so only local variables may
  // be touched below.
  check(pthread_mutex_unlock(&manager->mutex));
  pthread_attr_destroy(&attributes);
}

void ScanWorker::Run() {
  DeviceHold device;
  device_hold_take(&device);
  const u64 tag = thread_tag(number);
  event_log_set_thread_tag(tag);
  CRQueue *queue = crqueue;
  // Without a queue the loop is skipped and the worker leaves at once, still reporting its end.
  while (queue) {
    int source = -1;
    Req *request = queue->Dequeue(list, &source);
    if (!request) break;
    auto *daemon_request = static_cast<DaemonReq *>(request);
    DaemonCon *con = daemon_request->Con();
    event_log_set_thread_tag(tag | (con ? (con->Number() & 0xFFu) : 0));
    // A request dropped while stopping is still released below, as a handled one is.
    if (!stopping(manager) && manager->dispatch) {
      snapshot.Refresh();
      // The source list is passed on only by workers that serve any list; the others pass -1.
      manager->dispatch(list == SCAN_LIST_ANY ? source : -1, daemon_request, this, &snapshot);
      snapshot.Clear();
    }
    queue->ReleaseRequest(request);
    heap_policy_work_done();
  }
  device_hold_release(&device);
  scan_worker_finished(manager, number);
  // The worker object still exists although its end is reported: release_worker joins this thread
  // before deleting it.
  snapshot.Release();
}

// The lock keeps the trace from reading a half-written name; a name too long for the buffer is
// cut.
void ScanWorker::SetCurrent(i32 pid, const char *object) {
  check(pthread_mutex_lock(&lock));
  StrCopy(current_object, sizeof current_object, object ? object : "");
  client_pid = pid;
  check(pthread_mutex_unlock(&lock));
}

u32 ScanWorker::GetShmSlot(void **address, u32 *size) {
  if (!slot_address) abort();
  *address = slot_address;
  *size = slot_size;
  return slot_offset;
}

void scan_workers_stop(ScanThreadManager *manager, int list, int count) {
  if (list < SCAN_LIST_ANY || list > SCAN_LIST_FAST || count <= 0) return;
  check(pthread_mutex_lock(&manager->mutex));
  int &running = manager->running[list + 1];
  // Clamped at zero: stopping 2 of 3 leaves 1, and asking for 5 of 3 leaves 0.
  running = count < running ? running - count : 0;
  check(pthread_mutex_unlock(&manager->mutex));
  if (crqueue) crqueue->AddStopTokens(list, count);
}

void scan_worker_finished(ScanThreadManager *manager, u32 number) {
  check(pthread_mutex_lock(&manager->mutex));
  const auto found = manager->workers.find(number);
  if (found != manager->workers.end()) found->second->done = true;
  // finished counts only workers still in the map, so equality means that none is left in its
  // loop.
  const bool last = ++manager->finished == manager->workers.size();
  check(pthread_mutex_unlock(&manager->mutex));
  if (last && manager->loop) {
    launch_log("process threads finished");
    usleep(kLastWorkerPause);
    manager->loop->Stop();
  }
  // Without an exit message the worker stays in the map until scan_workers_destroy joins it.
  if (stopping(manager) || !daemon_self) return;
  // Seven 4-byte words, hence the length of 28 in the first; the last is the word 6 that
  // scan_workers_on_exit_message reads.
  const u32 message[7] = {28, kExitMessageType, 0, CLIENT_ID_DAEMON, 0, 0, number};
  daemon_self->Send(message, sizeof message, nullptr, 0, -1);
}

void scan_workers_on_exit_message(ScanThreadManager *manager, const IpcMessageHeader *msg) {
  u32 number = 0;
  if (!manager || !daemon_msg_word(msg, 6, &number)) return;
  check(pthread_mutex_lock(&manager->mutex));
  const auto found = manager->workers.find(number);
  ScanWorker *worker = nullptr;
  // The done check prevents a deadlock: a worker still in its loop needs this mutex to report its
  // end, and the join below holds it.
  if (found != manager->workers.end() && found->second->done) {
    worker = found->second;
    manager->workers.erase(found);
    // Keeps the last-worker test right. With three workers, one finished and removed, two remain;
    // a count left at 1 would reach 2 at the next exit and stop the loop with one still working.
    --manager->finished;
  }
  // Joined under the lock, as the manager's order of removal demands: the
  // worker has left its loop, so the join does not wait on other work.
  if (worker) release_worker(worker);
  check(pthread_mutex_unlock(&manager->mutex));
  if (!worker)
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, nullptr,
                     "Exit message of worker %u, which has not left its loop, ignored", number);
}

void scan_workers_dump_trace(ScanThreadManager *manager, const char *path) {
  // Appended to a shared directory: never through a link or a second name,
  // never into a file of another user, never blocking on a pipe.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      0600);
  struct stat st;
  // The open descriptor is checked, not the path, so the file tested is the file written.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != geteuid()) {
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, nullptr,
                     "Worker trace not written: %s is not a regular file of this user with one name", path);
    if (fd >= 0) close(fd);
    return;
  }
  // Held for the whole walk so that no worker is freed during it. The manager's mutex is taken
  // before a worker's lock; keep that order elsewhere.
  check(pthread_mutex_lock(&manager->mutex));
  for (const auto &entry : manager->workers) {
    ScanWorker *worker = entry.second;
    const time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    char line[1200];
    check(pthread_mutex_lock(&worker->lock));
    // A name of at most 1023 characters and some 75 for the rest fit the 1200 bytes, so the length
    // never exceeds the buffer. List -1 prints as 4294967295.
    const int length =
        snprintf(line, sizeof line, "%i.%i. %i:%02i:%02i - th[%u]: que:%llu pid:%d file:'%s'\n",
                 local.tm_mday, local.tm_mon + 1, local.tm_hour, local.tm_min, local.tm_sec,
                 worker->number, static_cast<unsigned long long>(static_cast<u32>(worker->list)),
                 worker->client_pid, worker->current_object[0] ? worker->current_object : "NULL");
    check(pthread_mutex_unlock(&worker->lock));
    // A failed or short write ends the dump, leaving out the remaining workers.
    if (length > 0 && write(fd, line, static_cast<size_t>(length)) != length) break;
  }
  check(pthread_mutex_unlock(&manager->mutex));
  close(fd);
}

u32 scan_workers_count(ScanThreadManager *manager) {
  check(pthread_mutex_lock(&manager->mutex));
  const u32 count = static_cast<u32>(manager->workers.size());
  check(pthread_mutex_unlock(&manager->mutex));
  return count;
}

// A missing ignore device only leaves an event here, as it does in a worker, and the start goes
// on.
void scan_dazuko_probe() {
  DeviceHold device;
  device_hold_take(&device);
  device_hold_release(&device);
}
