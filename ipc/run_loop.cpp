// The run loop's common part: the process singleton, the self-pipe and its
// wake bytes, and the timer list with its dispatch.
#include "ipc/run_loop.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/loop_event.h"
#include "ipc/mono_time.h"
#include "ipc/run_loop_impl.h"
#include "ipc/timer_watch.h"
#include "platform/lasterr.h"

namespace {

// Guards process_loop and process_loop_pid while a loop is created or replaced.
pthread_mutex_t create_mutex = PTHREAD_MUTEX_INITIALIZER;
ERunLoop *process_loop;
pid_t process_loop_pid;
// -1 means not asked yet, 0 selects the select loop and 1 the epoll loop.
std::atomic<int> use_epoll_cache{-1};

void append_or_abort(struct_list *list, void *data) {
  if (ListTryInsertAfter(list, nullptr, data) != 0) abort();
}

}  // namespace

// Two threads may both find -1 and ask the system, but they store the same answer, so no lock is
// needed.
bool run_loop_use_epoll() {
  int cached = use_epoll_cache.load();
  if (cached < 0) {
    utsname name;
    if (uname(&name) != 0) abort();
    cached = strcmp(name.sysname, "Linux") == 0 ? 1 : 0;
    use_epoll_cache.store(cached);
  }
  return cached != 0;
}

void run_loop_set_use_epoll(bool use_epoll) { use_epoll_cache.store(use_epoll ? 1 : 0); }

ERunLoop *run_loop_get(int recreate) {
  if (recreate && process_loop) {
    // A child after fork() may inherit the mutex held by a thread it lacks.
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    // This happens before the lock is taken, so a caller that recreates the loop must be the only
    // thread in this function at that time.
    create_mutex = fresh;
  }
  if (pthread_mutex_lock(&create_mutex) != 0) abort();
  if (recreate && process_loop) {
    // In a child the old loop's state is the parent's: drop it unreleased.
    if (getpid() == process_loop_pid) process_loop->Unref();
    process_loop = nullptr;
  }
  if (!process_loop) {
    // Remembered so that a later recreate can tell the creating process from a forked child, which
    // sees a different getpid().
    process_loop_pid = getpid();
    process_loop = run_loop_use_epoll() ? run_loop_create_epoll() : run_loop_create_select();
  }
  ERunLoop *loop = process_loop;
  if (pthread_mutex_unlock(&create_mutex) != 0) abort();
  return loop;
}

ERunLoop::ERunLoop() : owner_(pthread_self()) {
  lock_ = qor_lmutex_create();
  if (!lock_) loop_exit_out_of_memory();
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    loop_event_reason(nullptr, LOOP_EV_ERROR, LOOP_EV_WAKE_PIPE, qor_lasterr_code());
    abort();
  }
  // Wake bytes never block a writer: a full pipe already wakes the loop,
  // and the loop thread itself writes into it.
  if (fcntl(wake_pipe_[1], F_SETFL, O_NONBLOCK) != 0) abort();
  timers_ = ListNew("timers", nullptr);
  if (!timers_) abort();
}

ERunLoop::~ERunLoop() {
  qor_lmutex_destroy(lock_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  while (ListCount(timers_) != 0) static_cast<ETimerWatch *>(ListPopFront(timers_))->Unref();
  ListFree(timers_);
}

void ERunLoop::EnterRun() {
  // Changes made on the thread that runs the loop need no wake byte.
  owner_.store(pthread_self());
  // Set after the owner, so a thread that sees IsRunning() true also finds the new owner in Wake
  // and does not skip its wake byte by mistake.
  running_.store(1);
}

void ERunLoop::Wake(bool force, bool timers) {
  if (!force && pthread_equal(pthread_self(), owner_.load())) return;
  // Stop may run in a signal handler, where a changed errno would confuse the interrupted code.
  const int saved_errno = errno;
  const char byte = timers ? 'T' : 'W';
  for (;;) {
    const ssize_t n = write(wake_pipe_[1], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The bytes filling the pipe may all be "W", so the timer change is kept in a flag that
      // ReadWakePipe collects along with them.
      if (timers) timers_pending_.store(1);
      break;
    }
    abort();
  }
  errno = saved_errno;
}

void ERunLoop::Stop() {
  // Cleared before the wake byte is written, so the loop finds the flag down when the byte brings
  // it round.
  running_.store(0);
  Wake(true, false);
}

// One read takes at most 4096 bytes; what is left keeps the pipe readable for the next pass. The
// read end is blocking, so call this after the wait reported it readable. The scan ends early once
// two "W" and a "T" are known. For "WWT" it dispatches the timers and writes one "W" back; the
// next read then finds a single "W" and writes nothing.
void ERunLoop::ReadWakePipe() {
  char bytes[4096];
  const ssize_t n = read(wake_pipe_[0], bytes, sizeof bytes);
  if (n < 0 && errno != EINTR) abort();
  int wakes = 0;
  bool timers = timers_pending_.exchange(0) != 0;
  for (ssize_t i = 0; i < n && !(wakes >= 2 && timers); ++i) {
    if (bytes[i] == 'W') ++wakes;
    if (bytes[i] == 'T') timers = true;
  }
  // Forced, because a newly added timer may expire before next_expiry_, or there may be no next
  // expiry yet.
  if (timers) DispatchTimers(true);
  if (wakes >= 2) Wake(true, false);
}

int ERunLoop::WaitTimeout() const {
  if (!has_next_expiry_) return -1;
  return timespec_to_ms(timespec_sub_clamped(next_expiry_, monotonic_now()));
}

void ERunLoop::AddTimer(ETimerWatch *timer) {
  qor_lmutex_lock(lock_);
  append_or_abort(timers_, timer);
  timer->Ref();
  qor_lmutex_unlock(lock_);
  // Forced even on the loop's own thread: the "T" leads to the forced dispatch that brings the new
  // timer into next_expiry_. Without it the loop could wait past the timer's expiry.
  Wake(true, true);
}

void ERunLoop::RemoveTimer(ETimerWatch *timer) {
  qor_lmutex_lock(lock_);
  const size_t before = ListCount(timers_);
  ListRemoveData(timers_, timer, 0);
  // Comparing the counts tells whether the timer was listed, so a second removal does not release
  // a reference the loop no longer has.
  const bool listed = ListCount(timers_) != before;
  qor_lmutex_unlock(lock_);
  // Released outside the lock, since the last reference runs the timer's destructor.
  if (listed) timer->Unref();
  Wake(false, false);
}

void ERunLoop::DispatchTimers(bool force) {
  if (!IsRunning()) return;
  if (!force && !has_next_expiry_) return;
  const timespec now = monotonic_now();
  if (!force && timespec_less(now, next_expiry_)) return;
  DispatchTimersAt(now);
}

// Works in two steps. Under the lock it collects the registered, armed timers with a reference
// each; then it fires them without the lock, so callbacks may add or remove timers. The collected
// list also holds timers not yet due, because they count towards the next expiry.
void ERunLoop::DispatchTimersAt(const timespec &now) {
  struct_list *due = ListNew("due timers", nullptr);
  if (!due) abort();
  qor_lmutex_lock(lock_);
  if (ListCount(timers_) == 0) {
    qor_lmutex_unlock(lock_);
    ListFree(due);
    // Without timers WaitTimeout returns -1 and the loop waits for descriptors alone.
    has_next_expiry_ = false;
    return;
  }
  for (list_item *it = ListFirst(timers_); it; it = ListNext(it)) {
    auto *timer = static_cast<ETimerWatch *>(ListItemData(it));
    if (!timer->IsRegistered() || !(timer->Flags() & ETIMER_ARMED)) continue;
    append_or_abort(due, timer);
    timer->Ref();
  }
  qor_lmutex_unlock(lock_);

  const bool any = ListCount(due) != 0;
  bool first = true;
  while (ListCount(due) != 0) {
    auto *timer = static_cast<ETimerWatch *>(ListPopFront(due));
    if (timespec_less(timer->NextExpiry(), now)) timer->Fire(now);
    // Read again after Fire, which may have moved it. With now at 10 s and expiries 9 and 12, the
    // first timer fires; if that moves it to 14, next_expiry_ becomes 12.
    const timespec expiry = timer->NextExpiry();
    if (first || timespec_less(expiry, next_expiry_)) next_expiry_ = expiry;
    first = false;
    timer->Unref();
  }
  ListFree(due);
  has_next_expiry_ = any;
}
