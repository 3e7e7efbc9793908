// The rename list and the kept requests under one mutex, and the latest
// event stamp beside them.
#include "daemon/onaccess/rename_tracking.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"

namespace {

// Words of a scan request holding the event stamp, low word first.
constexpr unsigned kStampWord = 19;
constexpr i64 kWindow = 8192;

struct RenameRecord {
  i64 stamp;
  std::string old_prefix;
  std::string new_prefix;
};

// The kept requests, in the order kept; the process's end lets them go.
class KeptRequests : public std::list<DaemonReq *> {
 public:
  ~KeptRequests() {
    for (DaemonReq *request : *this) request->Unref();
  }
};

std::mutex rename_lock;
std::list<RenameRecord> renames;  // ascending stamps
KeptRequests kept;
std::atomic<u64> latest_stamp{0};

// Stamps order as signed 64-bit numbers (high word signed, low unsigned).
i64 stamp_of(const DaemonReq *request) {
  u32 low = 0;
  u32 high = 0;
  daemon_msg_word(request->Message(), kStampWord, &low);
  daemon_msg_word(request->Message(), kStampWord + 1, &high);
  return static_cast<i64>(u64{high} << 32 | low);
}

void queue_again(DaemonReq *request) {
  if (crqueue) {
    crqueue->Enqueue(request, 0, false);
  } else {
    request->Unref();
  }
}

// With the lock held: the oldest rename after the request's stamp whose
// old directory holds its path rewrites path and stamp -> matched.
bool match(DaemonReq *request) {
  const char *path = request->Text();
  if (!path) return false;
  const i64 stamp = stamp_of(request);
  for (const RenameRecord &r : renames) {
    if (r.stamp <= stamp || strncmp(path, r.old_prefix.c_str(), r.old_prefix.size()) != 0)
      continue;
    const std::string moved = r.new_prefix + (path + r.old_prefix.size());
    request->SetText(moved.c_str());
    request->SetWord(kStampWord, static_cast<u32>(r.stamp));
    request->SetWord(kStampWord + 1, static_cast<u32>(static_cast<u64>(r.stamp) >> 32));
    return true;
  }
  return false;
}

bool outside_window(i64 stamp, i64 latest) {
  // stamp <= latest here, so the difference fits an unsigned word.
  return stamp == 0 || stamp > latest ||
         static_cast<u64>(latest) - static_cast<u64>(stamp) > static_cast<u64>(kWindow);
}

}  // namespace

std::string rename_dir_prefix(const char *dir) {
  std::string prefix = dir ? dir : "";
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

void rename_set_latest_stamp(u32 sender_id, u64 stamp) {
  if (sender_id == CLIENT_ID_FAC && stamp != 0) latest_stamp.store(stamp);
}

u64 rename_latest_stamp() { return latest_stamp.load(); }

void rename_record(u64 stamp, const char *old_dir, const char *new_dir) {
  RenameRecord record{static_cast<i64>(stamp), rename_dir_prefix(old_dir),
                      rename_dir_prefix(new_dir)};
  std::lock_guard<std::mutex> hold(rename_lock);
  auto after = renames.end();
  while (after != renames.begin() && std::prev(after)->stamp > record.stamp) --after;
  renames.insert(after, std::move(record));
  for (auto it = kept.begin(); it != kept.end();) {
    if (match(*it)) {
      queue_again(*it);
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
}

void rename_keep_request(DaemonReq *copy) {
  std::lock_guard<std::mutex> hold(rename_lock);
  if (match(copy)) {
    queue_again(copy);
  } else {
    kept.push_back(copy);
  }
}

size_t rename_kept_count() {
  std::lock_guard<std::mutex> hold(rename_lock);
  return kept.size();
}

void rename_clean() {
  std::lock_guard<std::mutex> hold(rename_lock);
  const i64 latest = static_cast<i64>(latest_stamp.load());
  for (auto it = kept.begin(); it != kept.end();) {
    if (outside_window(stamp_of(*it), latest)) {
      (*it)->Unref();
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
  renames.remove_if([latest](const RenameRecord &r) { return outside_window(r.stamp, latest); });
}
