// Registering, removing and calling change watches.
#include "modules/confeng/settings_watches.h"

#include <algorithm>
#include <map>

#include "modules/confeng/settings_tree.h"

namespace {

// How deep the calling thread is inside each watch's callback, so that a
// callback removing its own watch does not wait for itself.
thread_local std::map<const void *, int> calls_on_this_thread;

}  // namespace

uint32_t settings_change_next(SettingsChange *change, ModuleString<char> *out) {
  if (!change || !out) return CONFENG_E_ARGUMENT;
  if (change->next >= change->paths.size()) return CONFENG_E_NO_MORE;
  const std::string &path = change->paths[change->next];
  if (!out->Assign(path.data(), path.size())) return CONFENG_E_NO_MEMORY;
  // Advances only after the copy succeeded, so a call that ran out of memory can be repeated for
  // the same path.
  change->next++;
  return 0;
}

uint32_t WatchList::Add(ConfengChangeCallback callback, void *observer, const char *path) {
  if (!callback || !path) return CONFENG_E_ARGUMENT;
  std::lock_guard<std::mutex> hold(lock_);
  // Search and insertion share one hold of the lock, so two threads adding the same watch cannot
  // both insert it.
  for (const auto &w : watches_)
    if (w->callback == callback && w->observer == observer && w->path == path) return 0;
  auto watch = std::make_shared<Watch>();
  watch->callback = callback;
  watch->observer = observer;
  watch->path = path;
  watches_.push_back(std::move(watch));
  return 0;
}

uint32_t WatchList::Remove(ConfengChangeCallback callback, void *observer, const char *path) {
  if (!callback || !path) return CONFENG_E_ARGUMENT;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const auto &w) {
      return w->callback == callback && w->observer == observer && w->path == path;
    });
    if (it == watches_.end()) return CONFENG_E_NOT_FOUND;
    // Keeps the watch alive past the erase, for the wait below uses its lock and condition.
    watch = *it;
    watches_.erase(it);
  }
  const auto mine = calls_on_this_thread.find(watch.get());
  const int own = mine == calls_on_this_thread.end() ? 0 : mine->second;
  std::unique_lock<std::mutex> hold(watch->lock);
  // Set before the wait, so a Notify that has already collected this watch skips it.
  watch->removed = true;
  // Calls of this thread cannot end while it waits here: with own 1 and inside 2, it waits for the
  // other thread's call only.
  watch->left.wait(hold, [&] { return watch->inside == own; });
  return 0;
}

void WatchList::Notify(const std::vector<std::string> &changed) {
  if (changed.empty()) return;
  // Collected first, so that lock_ is free when a callback calls Add or Remove.
  std::vector<std::shared_ptr<Watch>> called;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &w : watches_)
      if (std::any_of(changed.begin(), changed.end(),
                      [&](const std::string &c) { return paths_related(w->path, c); }))
        called.push_back(w);
  }
  SettingsChange change{changed, 0};
  for (const auto &w : called) {
    {
      std::lock_guard<std::mutex> hold(w->lock);
      if (w->removed) continue;
      // Counted under the same lock as the check of removed: Remove either waits for this call or
      // prevents it.
      w->inside++;
    }
    calls_on_this_thread[w.get()]++;
    // All callbacks share one change, and the previous one may have walked it to its end.
    change.next = 0;
    w->callback(&change, w->observer);
    // Above 0 when this call is nested in another of the same watch on this thread.
    if (--calls_on_this_thread[w.get()] == 0) calls_on_this_thread.erase(w.get());
    std::lock_guard<std::mutex> hold(w->lock);
    w->inside--;
    w->left.notify_all();
  }
}
