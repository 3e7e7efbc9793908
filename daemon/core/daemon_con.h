// One accepted client connection of the scanner (DaemonCon), the requests
// read from it (DaemonReq) and the callbacks run when it closes.
//
// A connection is reference counted: the request queue holds one reference
// while it is open, every request and scan session one more, so a client
// that goes away with requests queued stays valid until the last of them is
// released; replies to it then go nowhere.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/peer_credentials.h"
#include "daemon/core/request_queue.h"
#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "platform/event_rate_limit.h"

class DaemonCon;
class DaemonReq;

// Who sent a request: copied into a request that leaves its connection.
struct DaemonIdentity {
  uid_t uid = static_cast<uid_t>(-1);
  const char *user_name = nullptr;  // from the process-wide name cache
  pid_t pid = 0;
  const ClientKind *kind = nullptr;
};

// Run once when a connection closes, on the run-loop thread.
class DaemonConCloseCallback : public RefObj {
 public:
  virtual void OnClose(DaemonCon *con, CRQueue *queue) = 0;
  // Whether DaemonCon::RemoveCloseCallbacks(key) removes this one.
  virtual bool Matches(const void *key) = 0;

 private:
  friend class DaemonCon;
  DaemonConCloseCallback *next_ = nullptr;
};

class DaemonCon : public ELoopSocket {
 public:
  // A connection around an accepted descriptor, or none when the peer's
  // credentials cannot be read (event 0x151000E4; the descriptor is closed).
  static DaemonCon *Create(long fd);

  u32 Number() const { return number_; }
  bool IsGui() const { return gui_ != 0; }
  // The client's kind, none until identified.
  const ClientKind *Kind();
  DaemonIdentity Identity();

  // 3 for a client authenticated as a privileged user, 1 for a privileged
  // peer process, else 0.
  int AccessLevel();
  // Type 116 with the access level in word 6.
  void SendAccessLevel(u32 handle);
  void SetAuthenticatedUser(bool ok, uid_t uid);
  void RefreshPrivileges();

  // Identification: stores the kind once; false when one was already set.
  bool SetKind(const ClientKind *kind);
  // The peer's user and groups, read as the client identifies: on the
  // run-loop thread, before any request of the connection is queued.
  const PeerCredentials &Peer() const { return peer_credentials_; }
  void SetPeer(PeerCredentials peer) { peer_credentials_ = std::move(peer); }
  void MarkGui() { gui_ = 1; }

  // The connection takes over the caller's reference; none is ignored.
  void AddCloseCallback(DaemonConCloseCallback *callback);
  // Removes those that match key; returns how many.
  int RemoveCloseCallbacks(const void *key);
  // Ends any exchange waiting for a reply, then runs and releases every
  // callback, newest first; a callback may add or remove others while it
  // runs.
  void RunCloseCallbacks(CRQueue *queue);

  // A scan session holds the connection. The first open session's callback
  // (if any) stays while any is open; the others' are released at once, as
  // theirs is once the last session ends: sessions leave nothing behind.
  void BeginSession(DaemonConCloseCallback *callback);
  void EndSession();
  int SessionCount();

  // Whether a status stamp is newer than the last one sent; a stamp far
  // behind (a counter that started again) also counts as newer.
  bool AcceptStamp(u64 stamp);

  // Sends message (word 2 becomes the exchange number) and waits for the
  // reply with that number that DeliverReply brings: timeout_ms 0 does not
  // wait, < 0 waits without bound. The caller owns the reply; none on
  // time-out. One exchange at a time: concurrent callers take turns, so no
  // reply is matched against another caller's number, and a reply that
  // comes after its exchange gave up is dropped, never handed to the next
  // one. The wait for the turn counts against the same timeout: a caller
  // that does not get it in time sends nothing and gets none.
  DaemonReq *Transact(IpcMessageHeader *message, int timeout_ms);
  // Takes over reply. A reply no exchange waits for is dropped (DropReply,
  // event 0x1510007C). None says no reply will come any more (the queue
  // stops): the waiting exchange and every later one end with none at once,
  // as they do once the connection closed (RunCloseCallbacks).
  void DeliverReply(DaemonReq *reply);
  enum class DroppedReply { kUnmatched, kShort };
  // Counts a reply of this peer that is dropped, and writes its event
  // (0x1510007C "nobody wait", or 0x1510007B "SVARESP" for a short one)
  // at most once a minute per connection and kind, with "Count", how many
  // since the last. A peer cannot grow the event log at will.
  void DropReply(DroppedReply why);
  // Replies of this peer dropped so far.
  u64 DroppedReplies();

  void LogEvent(int flags, int event_id, const EventLogArgBase *a1, const EventLogArgBase *a2,
                const EventLogArgBase *a3, const EventLogArgBase *a4, const EventLogArgBase *a5,
                const EventLogArgBase *a6, const EventLogArgBase *a7) override;

  // Set for a client that asked for running-process information; the core
  // itself never changes it.
  u8 process_info_waiting = 0;
  // The stamp of the last guest list accepted on this connection; the
  // list handler compares and sets it under its own lock.
  u64 machine_list_stamp = 0;
  // Set on the loop's thread at accept for a client the resource table
  // bounds: its memory counts against its user's budget until it goes.
  bool memory_charged = false;
  // Loop thread: when the frame still unfinished in its input began
  // (monotonic ms), 0 when its input holds no part of a frame.
  u64 frame_started_ms = 0;

 protected:
  ~DaemonCon() override;

 private:
  DaemonCon(long fd, uid_t uid, pid_t pid);
  void Lock();
  void Unlock();
  void EndReplies();

  u32 number_;
  std::atomic<int> gui_{0};  // set on the loop's thread, read by broadcasting workers
  uid_t peer_uid_;
  const char *peer_user_;
  pid_t peer_pid_;
  const ClientKind *kind_ = nullptr;
  PeerCredentials peer_credentials_;
  pthread_mutex_t mutex_;
  int peer_privileges_ = 0;
  int auth_state_ = 0;
  int sessions_ = 0;
  uid_t auth_uid_ = static_cast<uid_t>(-1);
  u64 stamp_ = 0;
  pthread_mutex_t reply_mutex_;
  pthread_cond_t reply_cond_;
  DaemonReq *pending_reply_ = nullptr;
  u32 exchange_ = 0;
  bool exchange_busy_ = false;   // an exchange holds the turn
  bool exchange_waits_ = false;  // whether exchange_ still waits for its reply
  bool replies_ended_ = false;   // no reply comes any more
  EventRateLimit unmatched_replies_;
  EventRateLimit short_replies_;
  DaemonConCloseCallback *callbacks_ = nullptr;
  // The open sessions' callback among callbacks_, none when it has none.
  DaemonConCloseCallback *session_callback_ = nullptr;
};

// The broadcast filter of GUI clients.
int is_gui(DaemonCon *con, void *ignored);

// Bits of DaemonReq::Flags.
enum : int {
  DAEMON_REQ_NO_SCAN = 0x1,      // answer without scanning
  DAEMON_REQ_COORDINATED = 0x2,  // file coordination already done
};

class DaemonReq : public Req {
 public:
  // Copies length bytes of message (the descriptor flag of word 1 cleared).
  // identity: none takes the connection's while it is held. text: a path
  // that overrides the message's, or none. pid: whose executable path to
  // record, or 0.
  DaemonReq(DaemonCon *con, const void *message, u32 length, const DaemonIdentity *identity,
            const char *text, pid_t pid, u64 sequence, int flags);

  // None once detached.
  DaemonCon *Con() const { return static_cast<DaemonCon *>(Connection()); }
  const IpcMessageHeader *Message() const { return message_; }
  u32 Length() const { return message_->size; }
  u32 Type() const { return message_->id; }
  u32 Handle() const { return message_->sender_value; }
  u32 ClientId() const { return message_->component_id; }
  // The descriptor that came with the message, -1 when none; the request
  // closes it unless it was taken.
  int Fd() const { return fd_; }
  int TakeFd();
  void SetFd(int fd) { fd_ = fd; }
  const char *Text() const { return text_; }
  // Replaces the path that overrides the message's (none: no override).
  void SetText(const char *text);
  // Sets word n of the message copy; false, and nothing changes, outside it.
  bool SetWord(unsigned n, u32 value);
  const char *ProcessPath() const { return process_path_; }
  int Flags() const { return flags_; }
  u64 Sequence() const { return sequence_; }
  // The connection's identity while the request holds it, else its copy.
  DaemonIdentity Identity() const;
  // Copies the connection's identity and lets go of the connection.
  void Detach();
  // Counts the request's bytes and descriptor against uid's memory budget
  // (client_memory.h) until it goes. Once, while it holds its connection.
  void ChargeMemory(uid_t uid);

 protected:
  ~DaemonReq() override;

 private:
  IpcMessageHeader *message_;
  bool memory_charged_ = false;
  u32 charged_connection_ = 0;
  uid_t charged_uid_ = 0;
  u32 charged_bytes_ = 0;
  u32 charged_descriptors_ = 0;
  int fd_ = -1;
  char *text_ = nullptr;
  char *process_path_ = nullptr;
  DaemonIdentity identity_;
  int flags_;
  u64 sequence_;
};

// The next number of the process-wide request sequence (the first is 2).
u64 daemon_next_sequence();

// Bounds-checked reads of a request message: word n, or the NUL-terminated
// string at a byte offset. false / none when it lies outside the message.
bool daemon_msg_word(const IpcMessageHeader *msg, unsigned n, u32 *value);
const char *daemon_msg_string(const IpcMessageHeader *msg, u32 offset);

// The scanner's own client connection, none until the main loop made it.
extern LoopSocket *daemon_self;

// The runtime feature flag "features.onaccess.enabled" (false when unset).
bool onaccess_enabled();
