// The client memory accountant: what the connections of users without
// privileges make the scanner keep, in bytes (read buffers with a frame
// not yet whole, waiting requests, unsent replies, passed descriptors at a
// fixed weight) and in passed descriptors, one record per connection,
// summed per user and for all such users together.
//
// Requests charge themselves as they are queued and discharge as they go,
// from any thread; buffers are sampled by the read path after each read
// and at its periodic check. Settle, on the loop thread, says which
// connections' reading to pause (a user at its budget, or all users at
// theirs), which to resume (back under half), and which connection to
// close (the heaviest one of a user, or of all users, far above).
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/types.h"

class LoopSocket;

struct ClientMemoryBounds {
  u64 user_bytes = 0;        // one user: reading pauses at it
  u64 users_bytes = 0;       // all users together: the same
  u64 user_far_above = 0;    // one user: its heaviest connection closes
  u64 users_far_above = 0;   // all users together: the same
  u32 user_descriptors = 0;  // passed descriptors one user's connections hold
  u64 descriptor_bytes = 0;  // what one held descriptor weighs in the budget
};

// Which bound a Settle found reached.
enum class MemoryBound : u8 {
  kUserBytes,
  kUsersBytes,
  kUserDescriptors,
  kUserFarAbove,
  kUsersFarAbove,
};

struct MemoryReport {
  MemoryBound bound;
  uid_t uid;
};

struct MemoryChanges {
  std::vector<LoopSocket *> pause;
  std::vector<LoopSocket *> resume;
  // The budgets newly reached, one per user and bound.
  std::vector<MemoryReport> reports;
};

class ClientMemory {
 public:
  void SetBounds(const ClientMemoryBounds &bounds);

  // Counts the open connection number (socket) of uid; true when that
  // user's reading is held at the moment, so the new connection starts
  // paused. Loop thread.
  bool Join(u32 number, uid_t uid, LoopSocket *socket);
  // The connection ended: never sampled or chosen again, its charges stay
  // until Leave. Loop thread.
  void Close(u32 number);
  // Its buffers are gone. Any thread.
  void Leave(u32 number);
  // What its buffers hold now: read and unsent bytes (storage kept, not
  // only data), descriptors passed that no message took. Loop thread.
  void Sample(u32 number, u64 read_bytes, u64 unsent_bytes, u32 unclaimed_descriptors);
  // A waiting request of connection number of uid, of bytes and holding
  // descriptors; taken back by Discharge with the same figures. Any thread.
  void Charge(u32 number, uid_t uid, u64 bytes, u32 descriptors);
  void Discharge(u32 number, uid_t uid, u64 bytes, u32 descriptors);

  // The open connections counted, for sampling. Loop thread.
  std::vector<LoopSocket *> OpenConnections();
  // Applies the budgets to the current charges: whose reading pauses or
  // resumes. Loop thread.
  MemoryChanges Settle();
  // The heaviest open connection of the first user far above its budget,
  // else of the heaviest user when all users are far above theirs; none
  // when neither is. *report says which. Loop thread.
  LoopSocket *FarAbove(MemoryReport *report);

  // Bytes charged to uid, and to all users; descriptors of uid.
  u64 UserBytes(uid_t uid);
  u64 AllBytes();
  u32 UserDescriptors(uid_t uid);

 private:
  struct Connection {
    uid_t uid;
    LoopSocket *socket;  // none once closed
    u64 read_bytes = 0;
    u64 unsent_bytes = 0;
    u32 unclaimed_descriptors = 0;
    u64 request_bytes = 0;
  };
  struct User {
    u64 request_bytes = 0;
    u32 request_descriptors = 0;
    u32 connections = 0;
    bool held = false;
  };
  // Under the lock.
  u64 BytesOf(uid_t uid, const User &user) const;
  u32 DescriptorsOf(uid_t uid, const User &user) const;
  u64 ConnectionBytes(const Connection &connection) const;
  void ForgetIfIdle(uid_t uid);

  std::mutex lock_;
  ClientMemoryBounds bounds_;
  std::map<u32, Connection> connections_;
  std::map<uid_t, User> users_;
  bool all_held_ = false;
};

// The scanner's accountant.
ClientMemory &client_memory();
