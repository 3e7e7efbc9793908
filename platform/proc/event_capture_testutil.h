// Test support: keeps the ids of the parameter events the process writes
// while it lives (standard error and syslog off).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/event_log.h"

class EventCapture {
 public:
  EventCapture() {
    event_log_init();
    saved_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = Keep;
    active_ = this;
  }
  ~EventCapture() {
    log_zorvs_s = saved_;
    active_ = nullptr;
  }

  std::vector<u32> Ids() {
    pthread_mutex_lock(&lock_);
    std::vector<u32> copy = ids_;
    pthread_mutex_unlock(&lock_);
    return copy;
  }
  size_t Count(u32 id) {
    const std::vector<u32> ids = Ids();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
  }

 private:
  static void Keep(u32, u32, const void *record, size_t length, const char *) {
    const auto *bytes = static_cast<const unsigned char *>(record);
    u32 kind = 0, body = 0, id = 0;
    if (!active_ || length < 28) return;
    memcpy(&kind, bytes + 24, 4);
    memcpy(&body, bytes + 12, 4);
    if (kind != 1 || body + 12 > length) return;
    memcpy(&id, bytes + body + 8, 4);
    pthread_mutex_lock(&active_->lock_);
    active_->ids_.push_back(id);
    pthread_mutex_unlock(&active_->lock_);
  }

  static inline EventCapture *active_ = nullptr;
  event_log_settings saved_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::vector<u32> ids_;
};
