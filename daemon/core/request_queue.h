// The scanner's request queue: the hub between the run-loop thread, which
// accepts and reads client connections, and the worker threads, which take
// queued requests from its lists. It owns the table of open connections, an
// index of connections by client kind and a wake-up socket pair through
// which a signal handler stops it, and it applies back-pressure: accepting
// pauses at the connection maximum, reading pauses above the request
// maximum until the queue has drained to half of it. Users that do not
// administer the scanner hold only a share of the connections. Requests
// marked as a bounded user's also count against that user's share of the
// workers (a worker passes over them while the user holds its share, and
// one user's share always leaves a worker of the bounded users' part to
// another), their connection's share of the queue (its reading pauses
// above it), and the bounded users' part of the queue, per user and all
// together: at those only the bounded connections pause, and the request
// maximum counts the other requests alone, so that users without
// privileges never pause root's or the agents' reading. A bounded request
// still waiting when its connection closes goes with it. A connection's
// reading also pauses while its owner holds it for unsent replies or for
// its user's memory. A queued request wakes one waiting worker that may
// take it, not every worker.
//
// Lock order: the queue mutex before the groups lock. Callbacks given to the
// iteration operations run with a queue lock held and must not call back
// into the queue's locking operations.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <vector>

#include "daemon/core/connection_shares.h"
#include "ipc/eloop_timer.h"
#include "ipc/loop_socket.h"
#include "ipc/refobj.h"
#include "platform/types.h"

// A queued request: it holds a reference to the connection it came from.
class Req : public RefObj {
 public:
  // connection may be NULL.
  explicit Req(LoopSocket *connection);
  LoopSocket *Connection() const { return connection_; }
  // Counts the request against uid's shares of the workers. Before Enqueue.
  void SetBoundedUser(uid_t uid) {
    bounded_ = true;
    bounded_uid_ = uid;
  }
  bool BoundedUser() const { return bounded_; }

 protected:
  ~Req() override;
  // Lets go of the connection (a request that outlives its client).
  void DropConnection();

 private:
  friend class CRQueue;
  LoopSocket *connection_;
  bool bounded_ = false;
  uid_t bounded_uid_ = 0;
  // Set by the queue while the request holds a worker of its user's share.
  bool holds_worker_ = false;
};

// The bounds the queue applies to its clients' requests (0: none).
struct CRQueueUserBounds {
  // Requests of one connection, whoever its client, waiting in the lists:
  // its reading pauses at this many and resumes at half, so a client that
  // sends without waiting is owed no more replies than its connection's
  // unsent bytes may hold.
  u32 queued_per_connection = 0;
  // Bounded requests of one user waiting in the lists: the user's bounded
  // connections pause at this many and resume at half.
  u32 queued_per_user = 0;
  // Bounded requests of all users waiting: every bounded connection pauses
  // at this many and resumes at half.
  u32 shared_queued = 0;
  // Workers one bounded user's requests hold at a time.
  u32 workers_per_user = 0;
  // All bounded users' requests together hold at most the workers that
  // serve the normal list divided by this (at least one).
  u32 shared_workers_part = 0;
};

class CRQueue;

// Every accepted descriptor; the callee owns it.
using crqueue_accept_fn = void (*)(CRQueue *queue, long fd);
// A connection has input, or has ended.
using crqueue_read_fn = void (*)(CRQueue *queue, LoopSocket *connection);
// Once, on the run-loop thread, after the queue stopped.
using crqueue_stop_fn = void (*)();
// Periodically on the run-loop thread while the queue runs.
using crqueue_tick_fn = void (*)(CRQueue *queue);
using crqueue_filter_fn = int (*)(LoopSocket *connection, void *data);
using crqueue_each_fn = void (*)(LoopSocket *connection, void *arg);

class CRQueue : public RefObj {
 public:
  // Takes over the caller's reference to listener (a listening loop socket)
  // and starts it; a wake socket is made on the listener's loop.
  CRQueue(LoopSocket *listener, u32 max_connections, u32 max_requests,
          crqueue_accept_fn on_accept, crqueue_read_fn on_read, crqueue_stop_fn on_stop,
          u32 lists);

  // Takes over the caller's reference and starts reading on the connection
  // (paused at once while reading is paused), or, for a user over its
  // connection share, drops it at once (false). A connection given without
  // its peer is one the scanner trusts (its own). Run-loop thread.
  bool AddConnection(LoopSocket *connection, uid_t peer_uid = 0, bool administers = true);
  // Counts the connection of the table among the bounded ones: it pauses
  // with its user's and all bounded users' part of the queue. Once, right
  // after AddConnection.
  void BoundConnection(LoopSocket *connection);
  // Drops the queue's reference and the connection's bounded requests still
  // waiting; the connection must be in the table.
  int RemoveConnection(LoopSocket *connection);
  // Sends to every connection the filter accepts; true when none matched.
  bool SendToMatching(crqueue_filter_fn filter, void *data, const void *header, size_t header_len,
                      const void *body, size_t body_len, int fd);
  int ForEachConnection(crqueue_each_fn fn, void *arg);

  // Adds a connection of the table to the client kind's members (once).
  void JoinGroup(u32 client_id, LoopSocket *connection);
  // The kind's members in joining order.
  void ForEachInGroup(u32 client_id, crqueue_each_fn fn, void *arg);
  // How many connections of the kind are open.
  u32 FindByAppId(u32 client_id);

  // Takes over the caller's reference; front puts it before the waiting ones.
  void Enqueue(Req *request, u32 list, bool front);
  // The next request of list (the caller owns it), or of any list when list
  // is -1, the highest-numbered first, with *source_list set to where it
  // came from. Waits while there is none; NULL for a stop token or once the
  // queue stopped and is empty.
  Req *Dequeue(int list, int *source_list);
  // After the request's work: gives back its worker share, then releases it.
  void ReleaseRequest(Req *request);
  void SetUserBounds(const CRQueueUserBounds &bounds);
  // Pauses reading connection until ReleaseOutputHold: its owner holds it
  // for the replies it has not read. Either is ignored for a connection
  // not in the table.
  void HoldForOutput(LoopSocket *connection);
  void ReleaseOutputHold(LoopSocket *connection);
  // The same for what its user makes the scanner keep (held true: paused).
  void HoldForMemory(LoopSocket *connection, bool held);
  // Whether connection is in the table and nothing holds its reading.
  bool Reads(LoopSocket *connection);
  // Calls tick every interval_ms on the run loop until the queue stops.
  // Once, on the run-loop thread.
  void StartTicks(u64 interval_ms, crqueue_tick_fn tick);
  // Each token makes one Dequeue of that list (-1: of any list) return NULL.
  void AddStopTokens(int list, int count);

  // The state the flow limits act on, for status and tests.
  u32 ConnectionCount();
  // Connections held by users that do not administer the scanner.
  u32 SharedConnectionCount();
  u32 QueuedCount();
  // Bounded requests waiting, all together or of uid.
  u32 SharedQueuedCount();
  u32 QueuedOf(uid_t uid);
  // Workers busy with bounded users' requests, all together or of uid.
  u32 SharedBusyWorkers();
  u32 BusyWorkersOf(uid_t uid);
  bool AcceptingPaused();
  bool ReadingPaused();
  bool Stopped();

 private:
  friend void crqueue_signal_stop(CRQueue *queue);
  ~CRQueue() override;

  static void OnAccept(LoopSocket *listener, long fd, void *queue);
  static void OnRead(LoopSocket *connection, long fd, void *queue);
  static void OnWake(LoopSocket *wake, long fd, void *queue);
  static void OnTick(ELoopTimer *timer, RefObj *queue);
  void Lock();
  void Unlock();
  void PauseAccepting();
  void ResumeAccepting();
  void PauseReading();
  void ResumeReading();
  // Index of connection's slot; aborts when it has none.
  size_t SlotOf(LoopSocket *connection);
  bool InTable(LoopSocket *connection);
  // Per slot: whether something else than the queue's own pause holds its
  // reading, and how many of its requests wait.
  struct SlotHold {
    bool for_output = false;
    bool for_queue = false;
    bool for_memory = false;
    // Its user's or all bounded users' waiting requests are at their part.
    bool for_users = false;
    u32 queued = 0;
    // Of those, the bounded ones.
    u32 bounded_queued = 0;
  };
  bool SlotReads(size_t slot) const {
    const SlotHold &hold = slot_holds_[slot];
    return !reading_paused_ && !hold.for_output && !hold.for_queue && !hold.for_memory &&
           !hold.for_users;
  }
  // Applies a change of the slot's holds to its reading.
  void SetSlotHold(size_t slot, bool SlotHold::*which, bool held);
  // Whether a worker may take request now under its user's shares.
  bool WorkerShareFree(const Req *request);
  // The first request of the list a worker may take, removed; none when
  // every waiting one is over its shares.
  Req *TakeFrom(size_t list);
  // Counts a request leaving the lists against its connection and user.
  void CountTaken(Req *request);
  // Counts a bounded request entering (+1) or leaving (-1) the lists
  // against its user's and all users' part, and applies the holds.
  void CountBoundedQueued(const Req *request, int change);
  // Sets every bounded slot's hold for the users' part of the queue.
  void ApplyUsersHolds();
  // "Users' requests reach their part" at most once a minute.
  void ReportUsersLimit();
  // Counts the calling thread as a worker of the normal list (once).
  void RegisterWorker(int list);
  void UnregisterWorker();
  // "Num request reach max" at most once a second while above the limit.
  void ReportRequestLimit();
  // Workers waiting for one list, or for any list (-1).
  // A sleeper waits on a semaphore, not a condition: it takes the mutex
  // again uncontended, so its unlock needs no wake-up call.
  struct Waiters {
    sem_t work;
    u32 sleeping = 0;
    // Posts made that no sleeper has taken yet; never above sleeping.
    u32 signalled = 0;
    // 1 while a worker of this kind spins before sleeping; requests handed
    // to it since it began (it rechecks the lists under the mutex after).
    u32 spinning = 0;
    std::atomic<u32> spin_claims{0};
  };
  Waiters &WaitersOf(int list);
  // The waiters to signal for a request of list, counted as signalled: the
  // list's own when one sleeps without a wake under way, else those of any
  // list; none when a spinning worker takes the request or every worker is
  // awake or being woken. Under the mutex.
  Waiters *ChooseWaiterFor(u32 list);
  // A worker that found nothing spins a few tens of microseconds for a
  // request before it sleeps, so a steady stream of short requests skips
  // the wake-up. At most one worker spins at a time. Called and returns
  // with the mutex held; true when it spun (the caller rechecks the lists).
  bool SpinForRequest(Waiters &waiters);
  // Every sleeper not yet posted to gets its post. Under the mutex.
  void WakeAll();

  const u64 number_;
  pthread_rwlock_t groups_lock_;
  pthread_mutex_t mutex_;
  std::vector<Waiters> list_waiters_;
  Waiters any_waiters_;
  std::vector<std::deque<Req *>> lists_;
  LoopSocket *listener_;
  std::vector<LoopSocket *> slots_;
  // Whose share each slot counts against; none for an administering client.
  struct SlotShare {
    bool counted;
    uid_t uid;
    // Paused with the users' part of the queue.
    bool bounded;
  };
  std::vector<SlotShare> slot_shares_;
  std::vector<SlotHold> slot_holds_;
  CRQueueUserBounds user_bounds_;
  std::map<uid_t, u32> user_workers_;
  u32 shared_workers_ = 0;
  // Threads taking from the normal list (list 0 or any list).
  u32 normal_workers_ = 0;
  ConnectionShares shares_;
  std::map<u32, std::vector<LoopSocket *>> groups_;
  std::vector<int> stop_tokens_;
  int shared_stop_tokens_ = 0;
  u32 spinning_workers_ = 0;
  u32 connection_count_ = 0;
  u32 max_connections_;
  u32 queued_ = 0;
  // Bounded requests waiting, all together and per user, and whether the
  // users' part holds their connections.
  u32 shared_queued_ = 0;
  struct UserQueued {
    u32 count = 0;
    bool held = false;
  };
  std::map<uid_t, UserQueued> user_queued_;
  bool shared_queue_held_ = false;
  bool users_limit_reported_ = false;
  timespec users_limit_reported_at_{0, 0};
  // Counts only the requests that are not bounded.
  u32 max_requests_;
  crqueue_accept_fn on_accept_;
  crqueue_read_fn on_read_;
  crqueue_stop_fn on_stop_;
  bool accepting_paused_ = false;
  bool reading_paused_ = false;
  bool stopped_ = false;
  bool request_limit_reported_ = false;
  timespec request_limit_reported_at_{0, 0};
  LoopSocket *wake_socket_ = nullptr;
  int wake_fd_ = -1;
  ELoopTimer *tick_timer_ = nullptr;
  crqueue_tick_fn on_tick_ = nullptr;
};

// The scanner's queue and its listening descriptor; none and -1 until the
// main loop made them.
extern CRQueue *crqueue;
extern int crqueue_accept_sock;

// Stops the queue from any thread or a signal handler: one byte on the wake
// pair. On the run-loop thread the queue then stops accepting and reading;
// workers drain what is queued and then get NULL; the stop callback runs.
void crqueue_signal_stop(CRQueue *queue);
