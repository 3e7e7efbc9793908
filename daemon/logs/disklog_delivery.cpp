// The ledger of records sent to the management agent and not yet
// confirmed: one entry per record with the connections it went to, bounded
// so that an agent that never asks again cannot grow it without end.
#include "daemon/logs/disklog_delivery.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"

namespace {

// Past this many the oldest entries are forgotten: their records are
// announced again, never lost.
constexpr size_t kMaxPending = 1u << 16;

struct Pending {
  u64 offset;
  DisklogConnections recipients;
  u64 serial;
};

using Key = std::pair<std::string, u32>;

std::mutex ledger_lock;
std::map<Key, Pending> ledger;
// Keys in the order they were sent, for trimming; stale ones are skipped.
std::deque<std::pair<Key, u64>> sent_order;
u64 next_serial = 0;

bool any_open(const DisklogConnections &recipients, const DisklogConnections &open) {
  for (u32 c : recipients)
    if (std::find(open.begin(), open.end(), c) != open.end()) return true;
  return false;
}

void add_number(LoopSocket *connection, void *numbers) {
  if (auto *con = dynamic_cast<DaemonCon *>(connection))
    static_cast<DisklogConnections *>(numbers)->push_back(con->Number());
}

void trim_locked() {
  while (ledger.size() > kMaxPending && !sent_order.empty()) {
    const auto oldest = sent_order.front();
    sent_order.pop_front();
    const auto it = ledger.find(oldest.first);
    if (it != ledger.end() && it->second.serial == oldest.second) ledger.erase(it);
  }
  // Entries already confirmed or forgotten leave stale keys behind.
  while (sent_order.size() > 2 * kMaxPending) sent_order.pop_front();
}

}  // namespace

DisklogConnections disklog_agent_connections(u32 client_id) {
  DisklogConnections numbers;
  if (CRQueue *queue = crqueue) queue->ForEachInGroup(client_id, add_number, &numbers);
  return numbers;
}

void disklog_delivery_sent(const char *path, u32 id, u64 offset,
                           const DisklogConnections &recipients) {
  if (!path || recipients.empty()) return;
  std::lock_guard<std::mutex> hold(ledger_lock);
  Key key{path, id};
  const u64 serial = next_serial++;
  ledger[key] = Pending{offset, recipients, serial};
  sent_order.emplace_back(std::move(key), serial);
  trim_locked();
}

bool disklog_delivery_in_flight(const char *path, u32 id, const DisklogConnections &open) {
  if (!path) return false;
  std::lock_guard<std::mutex> hold(ledger_lock);
  const auto it = ledger.find(Key{path, id});
  return it != ledger.end() && any_open(it->second.recipients, open);
}

std::vector<DisklogPendingRecord> disklog_delivery_confirm(u32 connection,
                                                          const DisklogConnections &open) {
  std::vector<DisklogPendingRecord> delivered;
  std::lock_guard<std::mutex> hold(ledger_lock);
  for (auto it = ledger.begin(); it != ledger.end();) {
    const DisklogConnections &to = it->second.recipients;
    if (std::find(to.begin(), to.end(), connection) != to.end()) {
      delivered.push_back({it->first.first, it->first.second, it->second.offset});
      it = ledger.erase(it);
    } else if (!any_open(to, open)) {
      it = ledger.erase(it);
    } else {
      ++it;
    }
  }
  return delivered;
}

void disklog_delivery_reset() {
  std::lock_guard<std::mutex> hold(ledger_lock);
  ledger.clear();
  sent_order.clear();
}
