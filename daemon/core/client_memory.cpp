// The client memory accountant's records, sums and the bounds' decisions.
#include "daemon/core/client_memory.h"

#include <utility>

namespace {

// A bound of 0 is none.
bool reached(u64 value, u64 bound) { return bound != 0 && value >= bound; }

}  // namespace

// Sums are worked out when asked for, so a new descriptor weight applies to charges already
// recorded. Reading pauses or resumes only at the next Settle.
void ClientMemory::SetBounds(const ClientMemoryBounds &bounds) {
  std::lock_guard<std::mutex> hold(lock_);
  bounds_ = bounds;
}

// The number must not be in use: its record is overwritten, yet the user's connection count still
// goes up.
bool ClientMemory::Join(u32 number, uid_t uid, LoopSocket *socket) {
  std::lock_guard<std::mutex> hold(lock_);
  Connection connection;
  connection.uid = uid;
  connection.socket = socket;
  connections_[number] = connection;
  User &user = users_[uid];
  ++user.connections;
  return user.held;
}

void ClientMemory::Close(u32 number) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connections_.find(number);
  // The record stays, so its bytes still count for the user; the null socket keeps it out of the
  // lists and choices made here.
  if (found != connections_.end()) found->second.socket = nullptr;
}

void ClientMemory::Leave(u32 number) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connections_.find(number);
  if (found == connections_.end()) return;
  // Copied first, because erasing the connection ends the record that found points to.
  const uid_t uid = found->second.uid;
  connections_.erase(found);
  --users_[uid].connections;
  ForgetIfIdle(uid);
}

void ClientMemory::Sample(u32 number, u64 read_bytes, u64 unsent_bytes,
                          u32 unclaimed_descriptors) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = connections_.find(number);
  if (found == connections_.end()) return;
  // Samples replace the earlier figures, while Charge and Discharge add and subtract.
  found->second.read_bytes = read_bytes;
  found->second.unsent_bytes = unsent_bytes;
  found->second.unclaimed_descriptors = unclaimed_descriptors;
}

void ClientMemory::Charge(u32 number, uid_t uid, u64 bytes, u32 descriptors) {
  std::lock_guard<std::mutex> hold(lock_);
  // Creates the user's record if it is gone, so a request can be charged even after its connection
  // left. Request bytes are kept twice: here for the sums, and on the connection for ranking in
  // FarAbove.
  User &user = users_[uid];
  user.request_bytes += bytes;
  user.request_descriptors += descriptors;
  const auto found = connections_.find(number);
  if (found != connections_.end()) found->second.request_bytes += bytes;
}

void ClientMemory::Discharge(u32 number, uid_t uid, u64 bytes, u32 descriptors) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found_user = users_.find(uid);
  if (found_user == users_.end()) return;
  // The figures must match an earlier Charge. These are unsigned, so taking 500 from 400 would
  // wrap to a huge sum and hold the user.
  found_user->second.request_bytes -= bytes;
  found_user->second.request_descriptors -= descriptors;
  const auto found = connections_.find(number);
  if (found != connections_.end()) found->second.request_bytes -= bytes;
  ForgetIfIdle(uid);
}

// The user must be in the map, as the result of find is used unchecked; Leave and Discharge both
// ensure it. The held flag goes with the record, so a returning user starts unheld.
void ClientMemory::ForgetIfIdle(uid_t uid) {
  const auto found = users_.find(uid);
  const User &user = found->second;
  if (user.connections == 0 && user.request_bytes == 0 && user.request_descriptors == 0)
    users_.erase(found);
}

// Ranks the connections of one user. Descriptors of waiting requests are missing here because they
// are recorded per user only.
u64 ClientMemory::ConnectionBytes(const Connection &connection) const {
  return connection.read_bytes + connection.unsent_bytes + connection.request_bytes +
         connection.unclaimed_descriptors * bounds_.descriptor_bytes;
}

// Request bytes come from the user's record, since requests can outlast their connection; adding
// the connections' request_bytes would count them twice. With a weight of 10, 100 request bytes,
// one request descriptor and two unclaimed ones make 130.
u64 ClientMemory::BytesOf(uid_t uid, const User &user) const {
  u64 bytes = user.request_bytes + user.request_descriptors * bounds_.descriptor_bytes;
  for (const auto &entry : connections_) {
    const Connection &connection = entry.second;
    if (connection.uid != uid) continue;
    bytes += connection.read_bytes + connection.unsent_bytes +
             connection.unclaimed_descriptors * bounds_.descriptor_bytes;
  }
  return bytes;
}

u32 ClientMemory::DescriptorsOf(uid_t uid, const User &user) const {
  u32 descriptors = user.request_descriptors;
  for (const auto &entry : connections_)
    if (entry.second.uid == uid) descriptors += entry.second.unclaimed_descriptors;
  return descriptors;
}

std::vector<LoopSocket *> ClientMemory::OpenConnections() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<LoopSocket *> open;
  for (const auto &entry : connections_)
    if (entry.second.socket) open.push_back(entry.second.socket);
  return open;
}

MemoryChanges ClientMemory::Settle() {
  std::lock_guard<std::mutex> hold(lock_);
  MemoryChanges changes;
  std::map<uid_t, u64> bytes;
  u64 all = 0;
  uid_t heaviest_user = 0;
  u64 heaviest_user_bytes = 0;
  // All sums come first, because all_held_ must be settled before any single user is decided.
  for (const auto &entry : users_) {
    const u64 held = BytesOf(entry.first, entry.second);
    bytes[entry.first] = held;
    all += held;
    if (held > heaviest_user_bytes) {
      heaviest_user = entry.first;
      heaviest_user_bytes = held;
    }
  }
  // The gap between the two limits stops reading from flapping: with a budget of 1600, holding
  // starts at 1600, continues at 900 and ends at 800. The report is made only on the change to
  // held.
  if (!all_held_ && reached(all, bounds_.users_bytes)) {
    all_held_ = true;
    changes.reports.push_back({MemoryBound::kUsersBytes, heaviest_user});
  } else if (all_held_ && all <= bounds_.users_bytes / 2) {
    all_held_ = false;
  }
  for (auto &entry : users_) {
    const uid_t uid = entry.first;
    User &user = entry.second;
    const u64 held = bytes[uid];
    const u32 descriptors = DescriptorsOf(uid, user);
    bool want;
    if (user.held) {
      // Resumed once back under half of each budget.
      want = all_held_ || held > bounds_.user_bytes / 2 ||
             descriptors > bounds_.user_descriptors / 2;
    } else {
      // Budgets are tested only while the user is not held, which gives one report per crossing.
      // One pass can report both bytes and descriptors.
      const bool over_bytes = reached(held, bounds_.user_bytes);
      const bool over_descriptors = reached(descriptors, bounds_.user_descriptors);
      want = all_held_ || over_bytes || over_descriptors;
      if (over_bytes) changes.reports.push_back({MemoryBound::kUserBytes, uid});
      if (over_descriptors) changes.reports.push_back({MemoryBound::kUserDescriptors, uid});
    }
    // Sockets are listed only on a change, so a connection that joins a held user later depends on
    // Join's result to start paused.
    if (want == user.held) continue;
    user.held = want;
    for (const auto &con : connections_)
      if (con.second.uid == uid && con.second.socket)
        (want ? changes.pause : changes.resume).push_back(con.second.socket);
  }
  return changes;
}

// Changes no state: until the caller closes the returned connection or the figures fall, another
// call picks the same one.
LoopSocket *ClientMemory::FarAbove(MemoryReport *report) {
  std::lock_guard<std::mutex> hold(lock_);
  u64 all = 0;
  bool far = false;
  uid_t heaviest_user = 0;
  u64 heaviest_user_bytes = 0;
  for (const auto &entry : users_) {
    const u64 held = BytesOf(entry.first, entry.second);
    all += held;
    // The first such user in uid order is taken, not the heaviest, and it goes before the bound on
    // all users.
    if (!far && reached(held, bounds_.user_far_above)) {
      far = true;
      *report = {MemoryBound::kUserFarAbove, entry.first};
    }
    if (held > heaviest_user_bytes) {
      heaviest_user = entry.first;
      heaviest_user_bytes = held;
    }
  }
  if (!far && reached(all, bounds_.users_far_above)) {
    far = true;
    *report = {MemoryBound::kUsersFarAbove, heaviest_user};
  }
  if (!far) return nullptr;
  LoopSocket *heaviest = nullptr;
  u64 heaviest_bytes = 0;
  for (const auto &con : connections_) {
    if (con.second.uid != report->uid || !con.second.socket) continue;
    const u64 weight = ConnectionBytes(con.second);
    // The first open connection is taken even at weight 0, since the user's bytes may belong to
    // connections already closed or gone.
    if (!heaviest || weight > heaviest_bytes) {
      heaviest = con.second.socket;
      heaviest_bytes = weight;
    }
  }
  return heaviest;
}

u64 ClientMemory::UserBytes(uid_t uid) {
  std::lock_guard<std::mutex> hold(lock_);
  // Looked up with find, so that asking about an unknown user does not create a record.
  const auto found = users_.find(uid);
  return found == users_.end() ? 0 : BytesOf(uid, found->second);
}

u64 ClientMemory::AllBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  u64 all = 0;
  for (const auto &entry : users_) all += BytesOf(entry.first, entry.second);
  return all;
}

u32 ClientMemory::UserDescriptors(uid_t uid) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = users_.find(uid);
  return found == users_.end() ? 0 : DescriptorsOf(uid, found->second);
}

ClientMemory &client_memory() {
  // Built on first use. Until SetBounds is called all bounds are 0, so none counts as reached.
  static ClientMemory accountant;
  return accountant;
}
