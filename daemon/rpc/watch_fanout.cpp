// The watches' paths, the changes waiting for a pass, and the passes that
// turn them into one value per watched path and class of client.
#include "daemon/rpc/watch_fanout.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

bool lies_below(const std::string &inner, const std::string &outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '.';
}

}  // namespace

bool watched_path_touched(const std::string &watched, const std::string &changed) {
  return watched.empty() || changed.empty() || watched == changed ||
         lies_below(watched, changed) || lies_below(changed, watched);
}

WatchFanout::WatchFanout(Outlet *outlet) : outlet_(outlet) {}

WatchFanout::~WatchFanout() { Stop(); }

void WatchFanout::Stop() {
  {
    std::lock_guard<std::mutex> hold(changes_lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

void WatchFanout::Add(u32 id, u32 tag, const std::string &path, void *connection) {
  std::lock_guard<std::mutex> hold(lock_);
  std::shared_ptr<WatchedPath> &watched = paths_[path];
  if (!watched) {
    watched = std::make_shared<WatchedPath>();
    watched->path = path;
  }
  watched->watches.insert(id);
  watches_.insert_or_assign(id, Watch{tag, connection, watched});
}

void WatchFanout::Remove(u32 id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = watches_.find(id);
  if (found == watches_.end()) return;
  const std::shared_ptr<WatchedPath> watched = found->second.path;
  if (owing_.count(id)) Settle(id, &found->second);
  watched->watches.erase(id);
  if (watched->watches.empty()) paths_.erase(watched->path);
  watches_.erase(found);
}

void WatchFanout::Changed(const std::vector<std::string> &paths) {
  if (paths.empty()) return;
  {
    std::lock_guard<std::mutex> hold(changes_lock_);
    changes_.insert(paths.begin(), paths.end());
  }
  wake_.notify_one();
}

bool WatchFanout::Deliver() {
  std::set<std::string> changed;
  {
    std::lock_guard<std::mutex> hold(changes_lock_);
    changed.swap(changes_);
  }
  std::vector<Wanted> wanted;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &entry : paths_) {
      WatchedPath &watched = *entry.second;
      if (std::none_of(changed.begin(), changed.end(), [&](const std::string &path) {
            return watched_path_touched(watched.path, path);
          }))
        continue;
      // The value of the previous change, if some watch still owed it, is
      // superseded: the watch now owes this one.
      watched.values[0] = watched.values[1] = Value();
      for (u32 id : watched.watches)
        if (owing_.insert(id).second) ++watched.owing;
    }
    SendOwed(&wanted);
    if (wanted.empty()) return !owing_.empty();
  }
  // Read without the lock: a watch's removal never waits for the settings.
  // Only a pass takes changes, so what is read stays the latest value.
  std::vector<Value> made(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    made[i].made = true;
    made[i].text = outlet_->Read(wanted[i].path->path, wanted[i].masked);
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < wanted.size(); ++i)
    if (wanted[i].path->owing > 0) wanted[i].path->values[wanted[i].masked] = made[i];
  // A watch whose client changed class in between waits for the next pass.
  std::vector<Wanted> later;
  SendOwed(&later);
  return !owing_.empty();
}

void WatchFanout::SendOwed(std::vector<Wanted> *wanted) {
  std::set<std::pair<const WatchedPath *, bool>> asked;
  for (auto next = owing_.begin(); next != owing_.end();) {
    const u32 id = *next++;  // Settle erases id, never the next one
    Watch &watch = watches_.at(id);
    const Outlet::State state = outlet_->StateOf(watch.connection);
    if (state == Outlet::State::kBacklogged) continue;
    if (state == Outlet::State::kGone) {
      Settle(id, &watch);
      continue;
    }
    const bool masked = !outlet_->SeesSecrets(watch.connection);
    const Value &value = watch.path->values[masked];
    if (!value.made) {
      if (asked.emplace(watch.path.get(), masked).second) wanted->push_back({watch.path, masked});
      continue;
    }
    // Without an answer there is nothing to tell the client of this change.
    if (value.text) outlet_->Send(watch.connection, watch.tag, id, *value.text);
    Settle(id, &watch);
  }
}

void WatchFanout::Settle(u32 id, Watch *watch) {
  WatchedPath &watched = *watch->path;
  owing_.erase(id);
  // The last watch that owed the value lets it go.
  if (--watched.owing == 0) watched.values[0] = watched.values[1] = Value();
}

void WatchFanout::Start() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  {
    std::lock_guard<std::mutex> changes(changes_lock_);
    if (stopping_) return;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void WatchFanout::Run() {
  bool owing = false;
  std::unique_lock<std::mutex> hold(changes_lock_);
  for (;;) {
    const auto due = [&] { return stopping_ || !changes_.empty(); };
    if (owing)
      wake_.wait_for(hold, std::chrono::milliseconds(kRetryMs), due);
    else
      wake_.wait(hold, due);
    if (stopping_) return;
    hold.unlock();
    owing = Deliver();
    hold.lock();
  }
}

size_t WatchFanout::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return watches_.size();
}

size_t WatchFanout::Owing() {
  std::lock_guard<std::mutex> hold(lock_);
  return owing_.size();
}
