// The request queue: connection table, client-kind index, request lists
// with stop tokens, the two flow limits and the stop through the wake pair.
#include "daemon/core/request_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ipc/mono_time.h"
#include "platform/event_log.h"

// Carries requests from client connections to worker threads. Loop callbacks accept and read;
// Enqueue puts a request into a list and wakes a worker, Dequeue hands it out, and ReleaseRequest
// gives back the worker share it held. One mutex guards the table, the lists and the counts, and
// groups_lock_ is taken after it where both are needed. Queue limits work by pausing reads, not by
// refusing requests. A byte from crqueue_signal_stop makes OnWake stop the queue, after which
// workers empty their lists and leave.
CRQueue *crqueue = nullptr;
int crqueue_accept_sock = -1;

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr u64 kRequestLimitReportMs = 1000;
constexpr u64 kUsersLimitReportMs = 60000;

// Each queue's own number, and the number of the queue whose normal list
// the calling thread counts as a worker of (0: none).
std::atomic<u64> last_queue_number{0};
// Numbers start at 1, so 0 names no queue. A number, unlike an address, is not used again by a
// later queue. A thread counts for one queue at a time.
thread_local u64 registered_queue = 0;

void check(int result) {
  if (result != 0) abort();
}

// Keeps the descriptor from being inherited by programs the process executes.
void set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) abort();
}

[[noreturn]] void no_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x14100002);
  _exit(71);
}

}  // namespace

// The reference keeps the connection object alive while the request exists, even after the
// connection has left the table.
Req::Req(LoopSocket *connection) : connection_(connection) {
  if (connection_) connection_->Ref();
}

Req::~Req() {
  if (connection_) connection_->Unref();
}

void Req::DropConnection() {
  if (connection_) connection_->Unref();
  // Cleared so that the destructor does not give the reference back a second time.
  connection_ = nullptr;
}

CRQueue::CRQueue(LoopSocket *listener, u32 max_connections, u32 max_requests,
                 crqueue_accept_fn on_accept, crqueue_read_fn on_read, crqueue_stop_fn on_stop,
                 u32 lists)
    : number_(++last_queue_number),
      list_waiters_(lists),
      lists_(lists),
      listener_(listener),
      slots_(max_connections, nullptr),
      slot_shares_(max_connections, SlotShare{false, 0, false}),
      slot_holds_(max_connections),
      shares_(max_connections),
      stop_tokens_(lists, 0),
      max_connections_(max_connections),
      max_requests_(max_requests),
      on_accept_(on_accept),
      on_read_(on_read),
      on_stop_(on_stop) {
  if (pthread_mutex_init(&mutex_, nullptr) != 0 || sem_init(&any_waiters_.work, 0, 0) != 0)
    no_memory();
  for (Waiters &waiters : list_waiters_)
    if (sem_init(&waiters.work, 0, 0) != 0) no_memory();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x151000E2, &reason);
    _exit(71);
  }
  set_cloexec(pair[0]);
  set_cloexec(pair[1]);
  // The loop reads this end of the pair; crqueue_signal_stop writes to the other.
  wake_socket_ = listener_->NewSocket(pair[0], LOOP_SOCKET_CONNECTED);
  wake_fd_ = pair[1];
  check(pthread_rwlock_init(&groups_lock_, nullptr));
  // Both sockets start last, once the locks, semaphores and tables exist, since callbacks may come
  // from here on.
  wake_socket_->Start(OnWake, this);
  listener_->Start(OnAccept, this);
}

CRQueue::~CRQueue() {
  // Requests still waiting would be lost with their references, so the lists must be empty before
  // the queue is destroyed.
  if (queued_ != 0) abort();
  for (Waiters &waiters : list_waiters_) check(sem_destroy(&waiters.work));
  check(sem_destroy(&any_waiters_.work));
  check(pthread_mutex_destroy(&mutex_));
  check(pthread_rwlock_destroy(&groups_lock_));
  for (LoopSocket *connection : slots_)
    if (connection) connection->Unref();
  close(wake_fd_);
  if (tick_timer_) {
    tick_timer_->Stop();
    tick_timer_->Unref();
  }
  // Both pointers are already null if OnWake stopped the queue and gave the references back
  // itself.
  if (wake_socket_) wake_socket_->Unref();
  if (listener_) listener_->Unref();
}

void CRQueue::Lock() { check(pthread_mutex_lock(&mutex_)); }
void CRQueue::Unlock() { check(pthread_mutex_unlock(&mutex_)); }

void CRQueue::OnAccept(LoopSocket *, long fd, void *queue) {
  auto *self = static_cast<CRQueue *>(queue);
  self->on_accept_(self, fd);
}

void CRQueue::OnRead(LoopSocket *connection, long, void *queue) {
  auto *self = static_cast<CRQueue *>(queue);
  self->on_read_(self, connection);
}

// Does the actual stop. The first call moves the sockets and the timer out of the queue under the
// lock and releases them after it; a further call finds stopped_ set and returns.
void CRQueue::OnWake(LoopSocket *, long, void *queue) {
  auto *self = static_cast<CRQueue *>(queue);
  self->Lock();
  if (self->stopped_) {
    self->Unlock();
    return;
  }
  self->wake_socket_->StopRead();
  // Must run while listener_ is still set. Once stopped_ is true, the resume functions do nothing,
  // so neither accepting nor reading starts again.
  self->PauseAccepting();
  self->PauseReading();
  self->stopped_ = true;
  LoopSocket *wake = self->wake_socket_;
  LoopSocket *listener = self->listener_;
  self->wake_socket_ = nullptr;
  self->listener_ = nullptr;
  ELoopTimer *ticks = self->tick_timer_;
  self->tick_timer_ = nullptr;
  self->WakeAll();
  self->Unlock();
  if (ticks) {
    ticks->Stop();
    ticks->Unref();
  }
  listener->Unref();
  // Called without the mutex, so the callback may use the queue's locking methods.
  if (self->on_stop_) self->on_stop_();
  // Last: the wake socket is the one whose callback this is.
  wake->Unref();
}

void CRQueue::OnTick(ELoopTimer *, RefObj *queue) {
  auto *self = static_cast<CRQueue *>(queue);
  self->on_tick_(self);
}

void CRQueue::StartTicks(u64 interval_ms, crqueue_tick_fn tick) {
  Lock();
  // Only the first call on a running queue creates a timer; others are ignored.
  if (tick_timer_ || stopped_) {
    Unlock();
    return;
  }
  // Set before Init, because the timer callback calls through it.
  on_tick_ = tick;
  tick_timer_ = new ELoopTimer();
  Unlock();
  tick_timer_->Init(interval_ms, OnTick, this);
}

void CRQueue::PauseAccepting() {
  if (accepting_paused_) return;
  listener_->StopRead();
  accepting_paused_ = true;
}

void CRQueue::ResumeAccepting() {
  // After a stop listener_ is null, so the test of stopped_ also guards the call below.
  if (!accepting_paused_ || stopped_) return;
  listener_->WantRead();
  accepting_paused_ = false;
}

void CRQueue::PauseReading() {
  if (reading_paused_) return;
  for (LoopSocket *connection : slots_)
    if (connection) connection->StopRead();
  reading_paused_ = true;
}

void CRQueue::ResumeReading() {
  if (!reading_paused_ || stopped_) return;
  // Lifts the pause of the whole queue only. A slot for which SlotReads is still false stays
  // stopped.
  reading_paused_ = false;
  for (size_t slot = 0; slot < slots_.size(); ++slot)
    if (slots_[slot] && SlotReads(slot)) slots_[slot]->WantRead();
}

// Compares the slot's overall reading state before and after the change, and touches the socket
// only if it differs. Clearing one hold therefore does not restart a connection that another still
// stops. The caller holds the mutex.
void CRQueue::SetSlotHold(size_t slot, bool SlotHold::*which, bool held) {
  const bool reading = SlotReads(slot);
  slot_holds_[slot].*which = held;
  if (reading == SlotReads(slot) || !slots_[slot]) return;
  if (reading) {
    slots_[slot]->StopRead();
  } else {
    slots_[slot]->WantRead();
  }
}

void CRQueue::HoldForOutput(LoopSocket *connection) {
  Lock();
  // The connection may have left the table in the meantime; the call then does nothing.
  if (InTable(connection)) SetSlotHold(SlotOf(connection), &SlotHold::for_output, true);
  Unlock();
}

void CRQueue::ReleaseOutputHold(LoopSocket *connection) {
  Lock();
  if (InTable(connection)) SetSlotHold(SlotOf(connection), &SlotHold::for_output, false);
  Unlock();
}

void CRQueue::HoldForMemory(LoopSocket *connection, bool held) {
  Lock();
  if (InTable(connection)) SetSlotHold(SlotOf(connection), &SlotHold::for_memory, held);
  Unlock();
}

bool CRQueue::Reads(LoopSocket *connection) {
  Lock();
  const bool reads = InTable(connection) && SlotReads(SlotOf(connection));
  Unlock();
  return reads;
}

void CRQueue::SetUserBounds(const CRQueueUserBounds &bounds) {
  Lock();
  // Holds already set are not recomputed here; the new bounds apply from the next count or take.
  user_bounds_ = bounds;
  Unlock();
}

// Free slots are null, so asking with a null connection finds one of them and gives true.
bool CRQueue::InTable(LoopSocket *connection) {
  return std::find(slots_.begin(), slots_.end(), connection) != slots_.end();
}

size_t CRQueue::SlotOf(LoopSocket *connection) {
  const auto slot = std::find(slots_.begin(), slots_.end(), connection);
  if (!connection || slot == slots_.end()) abort();
  return static_cast<size_t>(slot - slots_.begin());
}

// Takes over the caller's reference in both outcomes: the table keeps it, or a user over its share
// has the connection released and gets false.
bool CRQueue::AddConnection(LoopSocket *connection, uid_t peer_uid, bool administers) {
  Lock();
  if (!shares_.Take(peer_uid, administers)) {
    if (shares_.ReportNow(peer_uid, monotonic_now())) {
      event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_WARNING, "warning",
                       "CRQueue: Connection of uid %lu closed, over its share of %u connections",
                       static_cast<unsigned long>(peer_uid), ConnectionShares::kPerUser);
    }
    Unlock();
    // Never started: the last reference closes it.
    connection->Unref();
    return false;
  }
  connection->Start(OnRead, this);
  // A new client must not get round the request limit.
  if (reading_paused_) connection->StopRead();
  const auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
  // Accepting pauses when the table is full, so a free slot is expected; finding none is a broken
  // rule, not a load problem.
  if (slot == slots_.end()) abort();
  *slot = connection;
  // The first field remembers whether the connection counts against its user's share, so that
  // RemoveConnection gives back only what was taken.
  slot_shares_[static_cast<size_t>(slot - slots_.begin())] =
      SlotShare{!administers, peer_uid, false};
  slot_holds_[static_cast<size_t>(slot - slots_.begin())] = SlotHold{};
  if (++connection_count_ > max_connections_) abort();
  if (connection_count_ == max_connections_) {
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                     "CRQueue: Num connection reach max %lu",
                     static_cast<unsigned long>(max_connections_));
    PauseAccepting();
  }
  Unlock();
  return true;
}

// Puts the connection under the users' limits. If its user or the bounded users together are
// already held, reading stops here, so opening a new connection does not get round the limit.
void CRQueue::BoundConnection(LoopSocket *connection) {
  Lock();
  if (InTable(connection)) {
    const size_t slot = SlotOf(connection);
    slot_shares_[slot].bounded = true;
    const auto user = user_queued_.find(slot_shares_[slot].uid);
    SetSlotHold(slot, &SlotHold::for_users,
                shared_queue_held_ || (user != user_queued_.end() && user->second.held));
  }
  Unlock();
}

// Gives up the table's reference and whatever is tied to the slot: group entries, the user's share
// and waiting bounded requests. Unbounded requests stay queued and keep the connection object
// alive through their own reference. The connection must be in the table, or SlotOf aborts.
int CRQueue::RemoveConnection(LoopSocket *connection) {
  std::vector<Req *> dropped;
  Lock();
  // Taken after the mutex, in the same order as in JoinGroup; the reverse order in one place could
  // deadlock.
  check(pthread_rwlock_wrlock(&groups_lock_));
  const size_t slot = SlotOf(connection);
  // Its bounded requests still waiting go with it: a user keeps no more
  // waiting than its open connections hold.
  if (slot_holds_[slot].bounded_queued != 0) {
    for (std::deque<Req *> &waiting : lists_) {
      for (auto at = waiting.begin(); at != waiting.end();) {
        if ((*at)->bounded_ && (*at)->connection_ == connection) {
          dropped.push_back(*at);
          CountBoundedQueued(*at, -1);
          --queued_;
          at = waiting.erase(at);
        } else {
          ++at;
        }
      }
    }
    if (queued_ - shared_queued_ <= max_requests_ >> 1) ResumeReading();
    // Sleepers of a stopped queue may wait for exactly these: each rechecks.
    if (stopped_ && !dropped.empty()) WakeAll();
  }
  for (auto &group : groups_) {
    auto &members = group.second;
    members.erase(std::remove(members.begin(), members.end(), connection), members.end());
  }
  --connection_count_;
  slots_[slot] = nullptr;
  if (slot_shares_[slot].counted) shares_.Give(slot_shares_[slot].uid);
  slot_shares_[slot] = SlotShare{false, 0, false};
  slot_holds_[slot] = SlotHold{};
  connection->StopRead();
  connection->Unref();
  // One free slot is enough to accept again, whereas reading resumes only at half its limit.
  ResumeAccepting();
  check(pthread_rwlock_unlock(&groups_lock_));
  Unlock();
  // Released outside the lock: the last reference may end a request, whose
  // end gives back its charges.
  for (Req *request : dropped) request->Unref();
  return 0;
}

// Returns true if no connection matched. The filter runs under the mutex, which is not recursive,
// so it must not call a locking method of the queue.
bool CRQueue::SendToMatching(crqueue_filter_fn filter, void *data, const void *header,
                             size_t header_len, const void *body, size_t body_len, int fd) {
  bool none = true;
  Lock();
  for (LoopSocket *connection : slots_) {
    if (!connection || !filter(connection, data)) continue;
    connection->Send(header, header_len, body, body_len, fd);
    none = false;
  }
  Unlock();
  return none;
}

int CRQueue::ForEachConnection(crqueue_each_fn fn, void *arg) {
  // The lock is held across the callbacks, so fn must not add, remove or hold connections through
  // the queue.
  Lock();
  for (LoopSocket *connection : slots_)
    if (connection) fn(connection, arg);
  Unlock();
  return 0;
}

void CRQueue::JoinGroup(u32 client_id, LoopSocket *connection) {
  Lock();
  check(pthread_rwlock_wrlock(&groups_lock_));
  // Groups hold plain pointers without a reference. A connection that joined after its removal
  // would never be taken out again and its pointer would outlive it.
  if (InTable(connection)) {
    auto &members = groups_[client_id];
    if (std::find(members.begin(), members.end(), connection) == members.end())
      members.push_back(connection);
  }
  check(pthread_rwlock_unlock(&groups_lock_));
  Unlock();
}

void CRQueue::ForEachInGroup(u32 client_id, crqueue_each_fn fn, void *arg) {
  // Members cannot change while fn runs. For the same reason fn must not call JoinGroup or
  // RemoveConnection, which need the write lock.
  check(pthread_rwlock_rdlock(&groups_lock_));
  const auto group = groups_.find(client_id);
  if (group != groups_.end())
    for (LoopSocket *connection : group->second) fn(connection, arg);
  check(pthread_rwlock_unlock(&groups_lock_));
}

u32 CRQueue::FindByAppId(u32 client_id) {
  check(pthread_rwlock_rdlock(&groups_lock_));
  const auto group = groups_.find(client_id);
  const u32 count = group == groups_.end() ? 0 : static_cast<u32>(group->second.size());
  check(pthread_rwlock_unlock(&groups_lock_));
  return count;
}

void CRQueue::ReportRequestLimit() {
  const timespec now = monotonic_now();
  // The first report goes out at once; later ones within the interval are dropped. The caller
  // holds the mutex.
  if (request_limit_reported_ &&
      timespec_less(now, timespec_add_ms(request_limit_reported_at_, kRequestLimitReportMs)))
    return;
  request_limit_reported_ = true;
  request_limit_reported_at_ = now;
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error",
                   "CRQueue: Num request reach max %lu", static_cast<unsigned long>(max_requests_));
}

// Neither blocks for space nor refuses: a request over a limit is still queued, and only further
// reading is paused. With front set it goes ahead of the others in its own list.
void CRQueue::Enqueue(Req *request, u32 list, bool front) {
  if (list >= lists_.size()) abort();
  Lock();
  if (front) {
    lists_[list].push_front(request);
  } else {
    lists_[list].push_back(request);
  }
  LoopSocket *connection = request->Connection();
  if (connection && (user_bounds_.queued_per_connection != 0 || request->bounded_) &&
      InTable(connection)) {
    const size_t slot = SlotOf(connection);
    // A limit of 0 switches the count per connection off. With 10, the tenth waiting request stops
    // reading from this connection.
    if (user_bounds_.queued_per_connection != 0 &&
        ++slot_holds_[slot].queued >= user_bounds_.queued_per_connection)
      SetSlotHold(slot, &SlotHold::for_queue, true);
    if (request->bounded_) ++slot_holds_[slot].bounded_queued;
  }
  ++queued_;
  if (request->bounded_) {
    CountBoundedQueued(request, 1);
  } else if (queued_ - shared_queued_ > max_requests_) {
    // Bounded requests are left out of this limit, as they have their own. With max_requests_ 100,
    // the 101st unbounded request pauses reading on all connections, which resumes when 50 are
    // left.
    ReportRequestLimit();
    PauseReading();
  }
  Waiters *wake = ChooseWaiterFor(list);
  Unlock();
  // Posted after the unlock: the woken worker does not run into the mutex
  // still held here.
  if (wake) check(sem_post(&wake->work));
}

CRQueue::Waiters &CRQueue::WaitersOf(int list) {
  return list == -1 ? any_waiters_ : list_waiters_[static_cast<size_t>(list)];
}

// Picks who should notice a new request: a spinning worker first, then a sleeping one, each time
// trying the list's own workers before those serving every list. A returned semaphore must be
// posted by the caller. Null is no loss, since a busy worker looks through its lists before it
// sleeps. Needs the mutex.
CRQueue::Waiters *CRQueue::ChooseWaiterFor(u32 list) {
  for (Waiters *waiters : {&list_waiters_[list], &any_waiters_}) {
    if (waiters->spinning > waiters->spin_claims.load(std::memory_order_relaxed)) {
      // Claims the spinner, so a second request does not rely on the same worker. It sees the
      // claim itself and needs no post.
      waiters->spin_claims.fetch_add(1, std::memory_order_release);
      return nullptr;
    }
  }
  for (Waiters *waiters : {&list_waiters_[list], &any_waiters_}) {
    // signalled counts posts not yet taken up. With two sleepers and one post under way, one more
    // may be woken; with two under way, none.
    if (waiters->sleeping > waiters->signalled) {
      ++waiters->signalled;
      return waiters;
    }
  }
  return nullptr;
}

void CRQueue::WakeAll() {
  auto post_all = [](Waiters &waiters) {
    // Posts once for each sleeper without a wake under way. Surplus posts would make later waits
    // return for nothing.
    for (; waiters.signalled < waiters.sleeping; ++waiters.signalled) check(sem_post(&waiters.work));
  };
  for (Waiters &waiters : list_waiters_) post_all(waiters);
  post_all(any_waiters_);
}

// Each round looks for a stop token, then a request, then the end of a stopped queue, and only
// then spins or sleeps. Null tells the worker to leave. A list of -1 serves every list and needs
// source_list, which receives the index the request came from.
Req *CRQueue::Dequeue(int list, int *source_list) {
  if (list != -1 && (list < 0 || static_cast<size_t>(list) >= lists_.size())) abort();
  if (list == -1) {
    if (!source_list) abort();
    *source_list = -1;
  }
  bool spun = false;
  Lock();
  RegisterWorker(list);
  for (;;) {
    int &tokens = list == -1 ? shared_stop_tokens_ : stop_tokens_[list];
    // Tokens come before requests, so a worker told to leave does so even with work waiting.
    if (tokens > 0) {
      --tokens;
      UnregisterWorker();
      // A wake meant for a request goes on to another worker.
      Waiters *wake = nullptr;
      for (u32 i = 0; i < lists_.size() && !wake; ++i)
        if (!lists_[i].empty()) wake = ChooseWaiterFor(i);
      Unlock();
      if (wake) check(sem_post(&wake->work));
      return nullptr;
    }
    Req *request = nullptr;
    if (list == -1) {
      // Goes from the highest index down: with three lists the order is 2, 1, 0, so later lists
      // win.
      for (size_t i = lists_.size(); i-- > 0 && !request;) {
        request = TakeFrom(i);
        if (request) *source_list = static_cast<int>(i);
      }
    } else {
      request = TakeFrom(static_cast<size_t>(list));
    }
    if (request) {
      CountTaken(request);
      // CountTaken has already lowered shared_queued_. Taking a bounded request with 10 queued and
      // 4 of them shared compares 9 - 3 = 6, the unbounded number unchanged; testing before
      // CountTaken would give 5.
      if (--queued_ - shared_queued_ <= max_requests_ >> 1) ResumeReading();
      // Once stopped, a sleeper waits for held-back requests that may now
      // be gone: every one rechecks, so the last of them leaves.
      if (stopped_) WakeAll();
      Unlock();
      return request;
    }
    // Once stopped, a worker waits only for requests of its lists that
    // their users' shares hold back.
    const bool held_back = list == -1 ? queued_ != 0 : !lists_[list].empty();
    if (stopped_ && !held_back) {
      UnregisterWorker();
      Unlock();
      return nullptr;
    }
    Waiters &waiters = WaitersOf(list);
    // Spinning releases the mutex, so the lists are looked through again afterwards. Having spun
    // once, this call goes to sleep the next time it finds nothing.
    if (!spun && SpinForRequest(waiters)) {
      spun = true;
      continue;
    }
    // Raised before the unlock, so an Enqueue right after it sees the sleeper. The semaphore keeps
    // a post that arrives before sem_wait.
    ++waiters.sleeping;
    Unlock();
    // A signal can interrupt the wait without a post, in which case it is repeated.
    while (sem_wait(&waiters.work) != 0)
      if (errno != EINTR) abort();
    Lock();
    // Each post is taken by exactly one sleeper.
    --waiters.sleeping;
    --waiters.signalled;
  }
}

void CRQueue::RegisterWorker(int list) {
  // Workers of list 1 are not counted, so the share for bounded users is a part of the others
  // only. A thread already counted for this queue is not counted again.
  if (list == 1 || registered_queue == number_) return;
  registered_queue = number_;
  ++normal_workers_;
}

void CRQueue::UnregisterWorker() {
  if (registered_queue != number_) return;
  registered_queue = 0;
  --normal_workers_;
}

// Tells whether a worker may take the request now. With 16 normal workers and a part of 4, bounded
// requests get 4 workers, and without a limit per user one user gets 3 of them. With 2 workers, 2
// / 4 = 0 is raised to 1, so that bounded requests still progress. A part of 0 sets no common
// limit.
bool CRQueue::WorkerShareFree(const Req *request) {
  if (!request->bounded_) return true;
  const u32 part = user_bounds_.shared_workers_part;
  const u32 shared = part == 0 ? 0 : std::max<u32>(1, normal_workers_ / part);
  u32 per_user = user_bounds_.workers_per_user;
  // One user's share leaves a worker of the bounded users' part to the
  // others, so that requests which never end cannot take all of it.
  if (shared > 1 && (per_user == 0 || per_user >= shared)) per_user = shared - 1;
  if (per_user != 0) {
    const auto held = user_workers_.find(request->bounded_uid_);
    if (held != user_workers_.end() && held->second >= per_user) return false;
  }
  return shared == 0 || shared_workers_ < shared;
}

// Takes the oldest request whose share is free and passes over the rest, which keep their place.
// One user at its limit thus does not block those queued behind it.
Req *CRQueue::TakeFrom(size_t list) {
  std::deque<Req *> &waiting = lists_[list];
  for (auto at = waiting.begin(); at != waiting.end(); ++at) {
    if (!WorkerShareFree(*at)) continue;
    Req *request = *at;
    waiting.erase(at);
    return request;
  }
  return nullptr;
}

void CRQueue::CountTaken(Req *request) {
  LoopSocket *connection = request->Connection();
  if (connection && InTable(connection)) {
    const size_t slot = SlotOf(connection);
    SlotHold &hold = slot_holds_[slot];
    // The count may be 0 for a waiting request, because Enqueue counts only while a limit per
    // connection is set.
    if (hold.queued > 0) --hold.queued;
    if (request->bounded_ && hold.bounded_queued > 0) --hold.bounded_queued;
    // Reading resumes at half the limit, 5 for a limit of 10, so it does not switch on and off
    // with each request.
    if (hold.for_queue && hold.queued <= user_bounds_.queued_per_connection / 2)
      SetSlotHold(slot, &SlotHold::for_queue, false);
  }
  if (!request->bounded_) return;
  CountBoundedQueued(request, -1);
  ++user_workers_[request->bounded_uid_];
  ++shared_workers_;
  // Marks that the request occupies a worker share, which ReleaseRequest must give back.
  request->holds_worker_ = true;
}

// Only the sign of change matters; each call counts one request. Holds are applied to the
// connections when the user or the bounded users together cross a threshold. Needs the mutex.
void CRQueue::CountBoundedQueued(const Req *request, int change) {
  UserQueued &user = user_queued_[request->bounded_uid_];
  if (change > 0) {
    ++user.count;
    ++shared_queued_;
  } else {
    --user.count;
    --shared_queued_;
  }
  // Held at the part, free again at half of it.
  const auto held = [](bool was, u32 count, u32 part) {
    if (part == 0) return false;
    // With a part of 8 the hold begins at 8 waiting requests and lasts down to 5; at 4 it ends.
    return was ? count > part / 2 : count >= part;
  };
  const bool user_held = held(user.held, user.count, user_bounds_.queued_per_user);
  const bool shared_held = held(shared_queue_held_, shared_queued_, user_bounds_.shared_queued);
  const bool changed = user_held != user.held || shared_held != shared_queue_held_;
  user.held = user_held;
  shared_queue_held_ = shared_held;
  // This ends the reference user, so nothing below may use it. It keeps the map to users with
  // waiting requests.
  if (user.count == 0 && !user.held) user_queued_.erase(request->bounded_uid_);
  if (!changed) return;
  if (user_held || shared_held) ReportUsersLimit();
  ApplyUsersHolds();
}

void CRQueue::ApplyUsersHolds() {
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    // Connections not marked by BoundConnection are never stopped by the users' limits.
    if (!slots_[slot] || !slot_shares_[slot].bounded) continue;
    const auto user = user_queued_.find(slot_shares_[slot].uid);
    SetSlotHold(slot, &SlotHold::for_users,
                shared_queue_held_ || (user != user_queued_.end() && user->second.held));
  }
}

void CRQueue::ReportUsersLimit() {
  const timespec now = monotonic_now();
  if (users_limit_reported_ &&
      timespec_less(now, timespec_add_ms(users_limit_reported_at_, kUsersLimitReportMs)))
    return;
  users_limit_reported_ = true;
  users_limit_reported_at_ = now;
  event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_WARNING, "warning",
                   "CRQueue: Requests of users without privileges reach their part, %lu of one "
                   "user, %lu of all",
                   static_cast<unsigned long>(user_bounds_.queued_per_user),
                   static_cast<unsigned long>(user_bounds_.shared_queued));
}

// Must be called for a request from Dequeue when its work is done. Without it the user's worker
// share stays occupied and its other requests may be passed over for good.
void CRQueue::ReleaseRequest(Req *request) {
  if (request->holds_worker_) {
    // Cleared first, so the share is given back once only.
    request->holds_worker_ = false;
    Lock();
    const auto held = user_workers_.find(request->bounded_uid_);
    if (held != user_workers_.end() && --held->second == 0) user_workers_.erase(held);
    --shared_workers_;
    // A request passed over for this share may be taken now.
    Waiters *wake = nullptr;
    for (u32 i = 0; i < lists_.size() && !wake; ++i)
      if (!lists_[i].empty()) wake = ChooseWaiterFor(i);
    Unlock();
    if (wake) check(sem_post(&wake->work));
  }
  request->Unref();
}

u32 CRQueue::SharedBusyWorkers() {
  Lock();
  const u32 busy = shared_workers_;
  Unlock();
  return busy;
}

u32 CRQueue::BusyWorkersOf(uid_t uid) {
  Lock();
  const auto held = user_workers_.find(uid);
  const u32 busy = held == user_workers_.end() ? 0 : held->second;
  Unlock();
  return busy;
}

// Called with the mutex held and returns with it held, but gives it up while spinning. False means
// that another worker already spins and the lock was never released. True does not promise a
// request: the time may simply have run out.
bool CRQueue::SpinForRequest(Waiters &waiters) {
  constexpr auto kSpinBudget = std::chrono::microseconds(50);
  if (spinning_workers_ > 0) return false;
  ++spinning_workers_;
  waiters.spinning = 1;
  waiters.spin_claims.store(0, std::memory_order_relaxed);
  Unlock();
  const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
  // The acquire load pairs with the release in ChooseWaiterFor.
  while (waiters.spin_claims.load(std::memory_order_acquire) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    cpu_relax();
  }
  Lock();
  waiters.spinning = 0;
  waiters.spin_claims.store(0, std::memory_order_relaxed);
  --spinning_workers_;
  return true;
}

// Asks count workers to leave, each using up one token. Tokens for -1 are taken only by workers
// serving every list, those for an index only by workers of that list.
void CRQueue::AddStopTokens(int list, int count) {
  if (list != -1 && (list < 0 || static_cast<size_t>(list) >= lists_.size())) abort();
  Lock();
  (list == -1 ? shared_stop_tokens_ : stop_tokens_[list]) += count;
  // Wakes every sleeper instead of count of them; those that find no token sleep again.
  WakeAll();
  Unlock();
}

// Like the other getters, gives a value that may be outdated once the lock is released.
u32 CRQueue::ConnectionCount() {
  Lock();
  const u32 count = connection_count_;
  Unlock();
  return count;
}

u32 CRQueue::SharedConnectionCount() {
  Lock();
  const u32 count = shares_.Shared();
  Unlock();
  return count;
}

u32 CRQueue::QueuedCount() {
  Lock();
  const u32 count = queued_;
  Unlock();
  return count;
}

u32 CRQueue::SharedQueuedCount() {
  Lock();
  const u32 count = shared_queued_;
  Unlock();
  return count;
}

u32 CRQueue::QueuedOf(uid_t uid) {
  Lock();
  const auto user = user_queued_.find(uid);
  // A user without an entry has nothing waiting. Looking it up with find avoids creating one.
  const u32 count = user == user_queued_.end() ? 0 : user->second.count;
  Unlock();
  return count;
}

bool CRQueue::AcceptingPaused() {
  Lock();
  const bool paused = accepting_paused_;
  Unlock();
  return paused;
}

bool CRQueue::ReadingPaused() {
  Lock();
  const bool paused = reading_paused_;
  Unlock();
  return paused;
}

bool CRQueue::Stopped() {
  Lock();
  // True only after OnWake has run, not as soon as crqueue_signal_stop was called.
  const bool stopped = stopped_;
  Unlock();
  return stopped;
}

// Takes no lock and only writes one byte; the stop itself follows in OnWake when the loop reads
// the pair. errno is put back, so code interrupted by a signal handler that calls this does not
// see it change.
void crqueue_signal_stop(CRQueue *queue) {
  const int saved = errno;
  const char byte = 'F';
  // Never blocks nor raises SIGPIPE: a full pair already holds a byte that
  // stops the queue, and a stopped queue no longer reads the pair.
  const ssize_t sent = send(queue->wake_fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  errno = saved;
}
