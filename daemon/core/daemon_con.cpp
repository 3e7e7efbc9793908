// Client connections: identity, access level, close callbacks, sessions,
// status stamps and the synchronous exchange of the guest-file stream.
#include "daemon/core/daemon_con.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "daemon/core/client_memory.h"
#include "daemon/core/name_cache.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/auth/privileges.h"
#include "ipc/mono_time.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

LoopSocket *daemon_self = nullptr;

namespace {

constexpr u32 kEventPeerClosed = 0x151000E4;
constexpr u32 kEventAcceptFailed = 0x15100000;
constexpr u32 kEventNobodyWaits = 0x1510007C;
constexpr u32 kEventShortReply = 0x1510007B;
constexpr u64 kDroppedReplyEventInterval = 60000;
constexpr u32 kSocketFlags = LOOP_SOCKET_CONNECTED | LOOP_SOCKET_NONBLOCK;

// The pthread calls return their error instead of setting errno. Any failure ends the process,
// since going on without a lock that was asked for would leave the state behind it open to races.
void check(int result) {
  if (result != 0) abort();
}

std::mutex number_mutex;
u32 last_number = 0;

// The increment comes before the return, so the first connection gets 1. The mutex keeps two
// connections made at once from sharing a number.
u32 next_number() {
  std::lock_guard<std::mutex> hold(number_mutex);
  return ++last_number;
}

// The constructor keeps the returned pointer as long as the connection lives, so the cache used
// while pwname is unset is static rather than local to the call.
const char *user_name(uid_t uid) {
  static PWName fallback;
  return name_get(pwname ? pwname : &fallback, uid);
}

// A client that has not identified itself yet has no kind and counts as quiet, so LogEvent also
// suppresses its broken-pipe events.
bool quiet_kind(const ClientKind *kind) {
  if (!kind) return true;
  for (const char *name : {"http", "ftp", "ctl", "proxy"})
    if (strcmp(kind->name, name) == 0) return true;
  return false;
}

}  // namespace

DaemonCon *DaemonCon::Create(long fd) {
  uid_t uid = 0;
  pid_t pid = 0;
  // errno goes into the event argument before the log write and close, either of which could
  // overwrite it.
  if (sock_peer_cred(static_cast<int>(fd), &uid, nullptr, &pid) != 0) {
    // A peer that cannot be named is dropped rather than served unchecked.
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventPeerClosed, &reason);
    close(static_cast<int>(fd));
    return nullptr;
  }
  return new DaemonCon(fd, uid, pid);
}

DaemonCon::DaemonCon(long fd, uid_t uid, pid_t pid)
    : ELoopSocket(fd, kSocketFlags),
      number_(next_number()),
      peer_uid_(uid),
      peer_user_(user_name(uid)),
      peer_pid_(pid),
      unmatched_replies_(kDroppedReplyEventInterval),
      short_replies_(kDroppedReplyEventInterval) {
  check(pthread_mutex_init(&mutex_, nullptr));
  check(pthread_mutex_init(&reply_mutex_, nullptr));
  pthread_condattr_t attr;
  check(pthread_condattr_init(&attr));
  // Transact computes its deadline from the monotonic clock. On the default realtime clock that
  // deadline would lie far in the past and every timed wait would end at once.
  check(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
  check(pthread_cond_init(&reply_cond_, &attr));
  check(pthread_condattr_destroy(&attr));
  // Must follow the mutex set-up, because it takes mutex_.
  RefreshPrivileges();
}

// Runs once the last reference is gone, so the list is walked without the lock. Callbacks still on
// it are released without OnClose being called.
DaemonCon::~DaemonCon() {
  if (memory_charged) client_memory().Leave(number_);
  while (callbacks_) {
    DaemonConCloseCallback *callback = callbacks_;
    callbacks_ = callback->next_;
    callback->Unref();
  }
  if (pending_reply_) pending_reply_->Unref();
  check(pthread_cond_destroy(&reply_cond_));
  check(pthread_mutex_destroy(&reply_mutex_));
  check(pthread_mutex_destroy(&mutex_));
}

// mutex_ has default attributes and is not recursive: a method that holds it must not call another
// that locks it, such as Kind() or SetAuthenticatedUser().
void DaemonCon::Lock() { check(pthread_mutex_lock(&mutex_)); }
void DaemonCon::Unlock() { check(pthread_mutex_unlock(&mutex_)); }

const ClientKind *DaemonCon::Kind() {
  Lock();
  const ClientKind *kind = kind_;
  Unlock();
  return kind;
}

bool DaemonCon::SetKind(const ClientKind *kind) {
  Lock();
  const bool stored = kind_ == nullptr;
  if (stored) kind_ = kind;
  Unlock();
  return stored;
}

// The peer fields are set in the constructor and not changed afterwards, so they are read without
// the lock; kind_ can still be set later and goes through Kind().
DaemonIdentity DaemonCon::Identity() {
  DaemonIdentity identity;
  identity.uid = peer_uid_;
  identity.user_name = peer_user_;
  identity.pid = peer_pid_;
  identity.kind = Kind();
  return identity;
}

// Bit 0 of each state is what counts, and authentication outranks the peer process. With
// auth_state_ 2 and peer_privileges_ 1 the level is 1; with auth_state_ 1 it is 3 whatever the
// peer has.
int DaemonCon::AccessLevel() {
  Lock();
  const int level = (auth_state_ & 1) ? 3 : (peer_privileges_ & 1) ? 1 : 0;
  Unlock();
  return level;
}

void DaemonCon::SendAccessLevel(u32 handle) {
  u32 header[7] = {28, 116, handle, 0, 0, 0, static_cast<u32>(AccessLevel())};
  daemon_send(this, 116, handle, header, nullptr, 0);
}

// From state 0 or 1 the new test result is stored as it is; from another state it is stored only
// if bit 0 is set. So a test of 2 from state 0 gives 2, a following test of 0 leaves it at 2, and
// a following test of 1 replaces it. In states 0 and 2 no user id is kept.
void DaemonCon::SetAuthenticatedUser(bool ok, uid_t uid) {
  Lock();
  if (!ok) {
    auth_state_ = 0;
    auth_uid_ = static_cast<uid_t>(-1);
    Unlock();
    return;
  }
  auth_uid_ = uid;
  const int test = privileges_check_user(uid, gui_);
  if (auth_state_ == 0 || auth_state_ == 1) {
    auth_state_ = test;
  } else if (test & 1) {
    auth_state_ = test;
  }
  if (auth_state_ == 0 || auth_state_ == 2) auth_uid_ = static_cast<uid_t>(-1);
  Unlock();
}

// The lock is released before SetAuthenticatedUser, which takes it again. A privileged peer
// process loses its separate authentication, so its level goes from 3 to 1. Otherwise the
// authenticated user is tested anew: if state 1 now tests as 0, the level falls from 3 to 0.
void DaemonCon::RefreshPrivileges() {
  const int state = privileges_check_user(peer_uid_, gui_);
  Lock();
  peer_privileges_ = state;
  const bool authenticated = (auth_state_ & 1) != 0;
  const uid_t auth_uid = auth_uid_;
  Unlock();
  if (state & 1) {
    SetAuthenticatedUser(false, 0);
  } else if (authenticated) {
    SetAuthenticatedUser(true, auth_uid);
  }
}

void DaemonCon::AddCloseCallback(DaemonConCloseCallback *callback) {
  if (!callback) return;
  Lock();
  callback->next_ = callbacks_;
  callbacks_ = callback;
  Unlock();
}

// Matches runs under mutex_, so an implementation must not call methods of this connection that
// lock it. Matched callbacks move to a private list through the same next_ field, which is free
// once they are unlinked.
int DaemonCon::RemoveCloseCallbacks(const void *key) {
  int removed = 0;
  Lock();
  DaemonConCloseCallback **link = &callbacks_;
  DaemonConCloseCallback *matched = nullptr;
  while (*link) {
    DaemonConCloseCallback *callback = *link;
    if (callback->Matches(key)) {
      *link = callback->next_;
      callback->next_ = matched;
      matched = callback;
      ++removed;
    } else {
      link = &callback->next_;
    }
  }
  Unlock();
  // Released outside the lock: a destructor may reach the connection.
  while (matched) {
    DaemonConCloseCallback *callback = matched;
    matched = callback->next_;
    callback->Unref();
  }
  return removed;
}

// Waiting exchanges are ended first, so none is left blocked while callbacks run. The lock is
// dropped around OnClose and the head read afresh each round, which lets a callback change the
// list: one added by the running callback is the next to run.
void DaemonCon::RunCloseCallbacks(CRQueue *queue) {
  EndReplies();
  Lock();
  while (callbacks_) {
    DaemonConCloseCallback *callback = callbacks_;
    callbacks_ = callback->next_;
    callback->next_ = nullptr;
    // Forgotten before its release, so that a later EndSession does not look for a callback that
    // has already run.
    if (callback == session_callback_) session_callback_ = nullptr;
    Unlock();
    callback->OnClose(this, queue);
    callback->Unref();
    Lock();
  }
  Unlock();
}

// Only the call that raises the count from 0 can install a callback. If that call brings none,
// callbacks of sessions that overlap it are still released and not installed in its place.
void DaemonCon::BeginSession(DaemonConCloseCallback *callback) {
  Ref();
  Lock();
  const bool first = sessions_++ == 0;
  if (first && callback) {
    callback->next_ = callbacks_;
    callbacks_ = callback;
    session_callback_ = callback;
  }
  Unlock();
  if (!first && callback) callback->Unref();
}

void DaemonCon::EndSession() {
  DaemonConCloseCallback *removed = nullptr;
  Lock();
  // An end without a matching begin is a caller's error and stops the process.
  if (--sessions_ < 0) abort();
  if (sessions_ == 0 && session_callback_) {
    for (DaemonConCloseCallback **link = &callbacks_; *link; link = &(*link)->next_) {
      if (*link != session_callback_) continue;
      removed = *link;
      *link = removed->next_;
      break;
    }
    session_callback_ = nullptr;
  }
  Unlock();
  // Released outside the lock: a destructor may reach the connection.
  if (removed) removed->Unref();
  // Comes last: it may drop the final reference and destroy the connection, so no member may be
  // touched after it.
  Unref();
}

int DaemonCon::SessionCount() {
  Lock();
  const int count = sessions_;
  Unlock();
  return count;
}

// stamp_ starts at 0, so a first stamp of 0 is refused, as is a repeat of the last one. The
// unsigned subtraction matters only when stamp is not above stamp_, so it cannot wrap.
bool DaemonCon::AcceptStamp(u64 stamp) {
  Lock();
  const bool newer = stamp > stamp_ || stamp_ - stamp > 0x100000000ull;
  if (newer) stamp_ = stamp;
  Unlock();
  return newer;
}

DaemonReq *DaemonCon::Transact(IpcMessageHeader *message, int timeout_ms) {
  const timespec deadline = timespec_add_ms(monotonic_now(), timeout_ms > 0 ? timeout_ms : 0);
  // Waits on reply_cond_ until done() or the deadline: whether done().
  const auto wait = [&](auto done) {
    // One condition variable serves both those waiting for the turn and the one waiting for its
    // reply, so a wake-up may be meant for another waiter and the condition is tested again.
    while (!done()) {
      if (timeout_ms == 0) return false;
      const int result = timeout_ms < 0 ? pthread_cond_wait(&reply_cond_, &reply_mutex_)
                                        : pthread_cond_timedwait(&reply_cond_, &reply_mutex_,
                                                                 &deadline);
      // On a time-out the condition is tested once more, since it may have come true while the
      // mutex was being taken back.
      if (result != 0) return done();
    }
    return true;
  };
  check(pthread_mutex_lock(&reply_mutex_));
  // The turn is waited for under the operation's own deadline: an exchange
  // whose peer never answers holds the others no longer than their time.
  if (!wait([&] { return !exchange_busy_ || replies_ended_; }) || exchange_busy_) {
    check(pthread_mutex_unlock(&reply_mutex_));
    return nullptr;
  }
  exchange_busy_ = true;
  // The number is written only with the turn held, so a caller that gave up finds its message
  // unchanged. reply_mutex_ stays held from here until the wait, so DeliverReply cannot see a
  // half-prepared exchange.
  message->sender_value = ++exchange_;
  exchange_waits_ = true;
  Send(message, message->size, nullptr, 0, -1);
  wait([&] { return pending_reply_ || replies_ended_; });
  // From here on a reply with this number comes too late.
  exchange_waits_ = false;
  exchange_busy_ = false;
  DaemonReq *reply = pending_reply_;
  pending_reply_ = nullptr;
  // Wakes the callers waiting for the turn.
  check(pthread_cond_broadcast(&reply_cond_));
  check(pthread_mutex_unlock(&reply_mutex_));
  return reply;
}

void DaemonCon::DeliverReply(DaemonReq *reply) {
  if (!reply) return EndReplies();
  check(pthread_mutex_lock(&reply_mutex_));
  // A second reply with the same number finds pending_reply_ taken and is dropped like a late one.
  if (exchange_waits_ && reply->Handle() == exchange_ && !pending_reply_) {
    pending_reply_ = reply;
    check(pthread_cond_broadcast(&reply_cond_));
    check(pthread_mutex_unlock(&reply_mutex_));
    return;
  }
  check(pthread_mutex_unlock(&reply_mutex_));
  DropReply(DroppedReply::kUnmatched);
  reply->Unref();
}

void DaemonCon::EndReplies() {
  check(pthread_mutex_lock(&reply_mutex_));
  // Nothing resets this flag, so the end holds for the rest of the connection's life.
  replies_ended_ = true;
  check(pthread_cond_broadcast(&reply_cond_));
  check(pthread_mutex_unlock(&reply_mutex_));
}

void DaemonCon::DropReply(DroppedReply why) {
  const bool unmatched = why == DroppedReply::kUnmatched;
  EventRateLimit &limit = unmatched ? unmatched_replies_ : short_replies_;
  // Each drop is counted; 0 means the interval still holds the event back.
  const u64 count = limit.Occur(qor_clock_ms());
  if (count == 0) return;
  EventLogArg reason("Reason", unmatched ? "nobody wait" : "SVARESP");
  EventLogArg counted("Count", static_cast<unsigned long long>(count));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR,
                  unmatched ? kEventNobodyWaits : kEventShortReply, &reason, &counted);
}

u64 DaemonCon::DroppedReplies() { return unmatched_replies_.Total() + short_replies_.Total(); }

void DaemonCon::LogEvent(int flags, int event_id, const EventLogArgBase *a1,
                         const EventLogArgBase *a2, const EventLogArgBase *a3,
                         const EventLogArgBase *a4, const EventLogArgBase *a5,
                         const EventLogArgBase *a6, const EventLogArgBase *a7) {
  if (static_cast<u32>(event_id) == kEventPeerClosed && qor_lasterr_code() == QOR_E_BROKEN_PIPE &&
      quiet_kind(Kind()))
    return;
  // Adds a readable line with the number of open connections; the event itself is still passed on
  // below.
  if (static_cast<u32>(event_id) == kEventAcceptFailed) {
    event_log_printf(5, EVENT_CLASS_WARNING, "warning",
                     "Cannot accept from %s socket, %zu connections opened",
                     crqueue && Fd() == crqueue_accept_sock ? "CRQueue" : "other",
                     static_cast<size_t>(crqueue ? crqueue->ConnectionCount() : 0));
  }
  RefObj::LogEvent(flags, event_id, a1, a2, a3, a4, a5, a6, a7);
}

int is_gui(DaemonCon *con, void *) { return con->IsGui() ? 1 : 0; }

bool onaccess_enabled() { return runtime_settings_get_bool("features.onaccess.enabled", false); }
