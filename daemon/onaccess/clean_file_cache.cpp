// The clean-file cache: each snapshot of its settings owns a fresh cache,
// so a settings change empties or resizes it; readers keep the snapshot
// (and its cache) they started with. Also the on-access mark cache.
#include <cstdint>

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/onaccess/onaccess_cache.h"
#include "daemon/onaccess/verdict_caches.h"
#include "daemon/settings/json_path.h"
#include "platform/event_log.h"
#include "schema/settings_bounds.h"

FileCache *ah_cache = nullptr;

namespace {

constexpr const char *kPath = "plugins.fac.settings.clean_file_cache";
constexpr const char *kSizeMember = "plugins.fac.settings.clean_file_cache.size";

bool onaccess_offered() { return runtime_settings_get_bool("features.onaccess.enabled", false); }

// The capacity the settings ask for; 0 when off, and 0 with an event for a
// size outside its bounds rather than its low bits or more than the
// machine is meant to give it.
u32 wanted_capacity(const json_t *settings) {
  bool enabled = false;
  json_get_bool_checked(json_object_get(settings, "enabled"), &enabled);
  if (!enabled || !onaccess_offered()) return 0;
  const json_int_t entries = json_get_integer_checked(json_object_get(settings, "size"));
  if (!settings_bound_holds(kSizeMember, entries)) {
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, "error",
                     "%s.size %lld is out of range: no clean-file cache", kPath,
                     static_cast<long long>(entries));
    return 0;
  }
  return static_cast<u32>(entries);
}

class CEFileCacheClean : public CEJsonPathObserver {
 public:
  explicit CEFileCacheClean(const char *path)
      : CEJsonPathObserver(path),
        cache_(file_cache_create(wanted_capacity(Value()), FileCacheMode::kExact)) {}
  FileCache *Cache() const { return cache_; }

 protected:
  ~CEFileCacheClean() override { file_cache_destroy(cache_); }

 private:
  FileCache *cache_;
};

CERefCounter<CEFileCacheClean> *observer = nullptr;

// The current snapshot for one operation.
class Held {
 public:
  Held() : snapshot_(observer ? observer->Get() : nullptr) {}
  ~Held() {
    if (snapshot_) snapshot_->Unref();
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  FileCache *Cache() const { return snapshot_ ? snapshot_->Cache() : nullptr; }

 private:
  CEFileCacheClean *snapshot_;
};

}  // namespace

FileCacheResult clean_file_cache_lookup(const struct stat *status, u32 tag) {
  Held held;
  return file_cache_lookup(held.Cache(), status, tag);
}

void clean_file_cache_store(const FileCacheResult &result, u32 value) {
  Held held;
  file_cache_store(held.Cache(), result, value);
}

void clean_file_cache_clear() {
  Held held;
  file_cache_clear(held.Cache());
}

void clean_file_cache_observer_create() {
  if (onaccess_offered()) ce_observer_attach(&observer, kPath);
}

void clean_file_cache_observer_destroy() { ce_observer_release(&observer); }

bool ah_cache_create(u32 entries) {
  ah_cache = file_cache_create(entries, FileCacheMode::kIdentity);
  return ah_cache != nullptr;
}

void ah_cache_free() {
  file_cache_destroy(ah_cache);
  ah_cache = nullptr;
}
