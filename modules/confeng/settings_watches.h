// Change watches of the configuration engine, keyed by (callback, observer,
// path). After a change every watch whose path equals, contains or lies
// below a changed path is called on the changing thread, holding no lock, so
// a callback may make requests, add watches or remove its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/confeng/confeng_records.h"

// What a callback receives as its change: the changed paths, walked with
// settings_change_next.
struct SettingsChange {
  std::vector<std::string> paths;
  size_t next = 0;
};

// Delivers the change's next path into out -> 0, or 7017 when every path
// was delivered (7010 without a change or string, 7002 without memory).
uint32_t settings_change_next(SettingsChange *change, ModuleString<char> *out);

class WatchList {
 public:
  // 0; a watch that exists already stays as it is.
  uint32_t Add(ConfengChangeCallback callback, void *observer, const char *path);
  // 0, or 7016 for an unknown watch. Returns once no other thread is inside
  // the watch's callback.
  uint32_t Remove(ConfengChangeCallback callback, void *observer, const char *path);
  // Calls the watches that see a change of changed.
  void Notify(const std::vector<std::string> &changed);

 private:
  struct Watch {
    ConfengChangeCallback callback;
    void *observer;
    std::string path;
    std::mutex lock;
    std::condition_variable left;
    bool removed = false;
    int inside = 0;  // calls under way, on any thread
  };

  std::mutex lock_;
  std::vector<std::shared_ptr<Watch>> watches_;
};
