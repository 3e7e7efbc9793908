// The change messages of client settings watches, made apart from the
// change that causes them.
//
// A settings change only records its changed paths: the writer's share is
// as long as that list, whatever is watched. A delivery pass (on the
// fan-out's own thread) then reads the value of each watched path the
// change touched once per change and class of client (secrets masked or
// not), and hands that one text to every watch of the path. A watch whose
// connection still holds unsent bytes above its mark gets nothing at that
// moment: it owes its path's latest value, sent once the connection has
// drained. A watcher that does not read thus keeps one value per watched
// path, never one message per change.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"

// Whether a watch of watched sees a change of changed: either path is "",
// they are equal, or one lies below the other.
bool watched_path_touched(const std::string &watched, const std::string &changed);

class WatchFanout {
 public:
  // What the fan-out needs of the watches' connections and of the settings.
  class Outlet {
   public:
    enum class State {
      kTakes,       // a message may go out now
      kBacklogged,  // unsent bytes above the mark: the watch waits
      kGone,        // the peer left: nothing more goes out
    };
    virtual State StateOf(void *connection) = 0;
    virtual bool SeesSecrets(void *connection) = 0;
    // The path's current value for a client that does or does not see
    // secrets; none when the settings give no answer.
    virtual std::shared_ptr<const std::string> Read(const std::string &path, bool masked) = 0;
    // Queues the change message of watch id (tag: the client's cookie).
    virtual void Send(void *connection, u32 tag, u32 id, const std::string &value) = 0;

   protected:
    ~Outlet() = default;
  };

  // How long a pass waits, while watches owe a value, before it looks at
  // their connections again.
  static constexpr int kRetryMs = 100;

  explicit WatchFanout(Outlet *outlet);
  // Stops the delivery thread, when started.
  ~WatchFanout();
  WatchFanout(const WatchFanout &) = delete;
  WatchFanout &operator=(const WatchFanout &) = delete;

  // A watch of path on connection; it owes nothing until the next change.
  void Add(u32 id, u32 tag, const std::string &path, void *connection);
  // Returns once no message to the watch is being queued.
  void Remove(u32 id);
  // The writer's share of a change: records the paths and wakes the
  // delivery. Any thread.
  void Changed(const std::vector<std::string> &paths);
  // One delivery pass (one caller at a time): true when watches are left
  // owing a value their connection did not take.
  bool Deliver();
  // Runs passes on a thread of its own: after each change, and every
  // kRetryMs while watches owe a value. Not after Stop.
  void Start();
  // Ends the delivery thread once its pass under way is done; changes are
  // recorded but delivered no more. Any thread but the delivery's.
  void Stop();

  size_t Count();
  // Watches that owe their path's latest value.
  size_t Owing();

 private:
  struct Value {
    bool made = false;
    std::shared_ptr<const std::string> text;
  };
  struct WatchedPath {
    std::string path;
    Value values[2];  // of the latest change: [masked]
    std::set<u32> watches;
    size_t owing = 0;
  };
  struct Watch {
    u32 tag;
    void *connection;
    std::shared_ptr<WatchedPath> path;
  };
  struct Wanted {
    std::shared_ptr<WatchedPath> path;
    bool masked;
  };

  void Run();
  // Under lock_: the owing watches whose connection takes a message now get
  // it when their value is made; those that need one not made yet are
  // added to wanted instead.
  void SendOwed(std::vector<Wanted> *wanted);
  // The watch owes nothing any more.
  void Settle(u32 id, Watch *watch);

  Outlet *const outlet_;

  std::mutex lock_;  // everything below up to changes_lock_
  std::map<u32, Watch> watches_;
  std::map<std::string, std::shared_ptr<WatchedPath>> paths_;
  std::set<u32> owing_;

  std::mutex changes_lock_;
  std::condition_variable wake_;
  std::set<std::string> changes_;  // since the last pass
  bool stopping_ = false;
  std::mutex thread_lock_;  // Start and Stop
  std::thread thread_;
};
