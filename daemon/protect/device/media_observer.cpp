// The media observer: one flag derived from "plugins.mac" and the runtime
// feature "features.mac.enabled", computed once per snapshot.
#include "daemon/protect/device/media_observer.h"

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/protect/config_observers.h"
#include "daemon/settings/json_path.h"

// Each CEMedia settles its flag in the constructor and never changes it, so a reader needs only a
// reference. ce_media_attach makes the counter that hands out snapshots, ce_media_enabled borrows
// one with Get and returns it with Unref, and ce_media_release drops the counter.
class CEMedia : public CEJsonPathObserver {
 public:
  explicit CEMedia(const char *path) : CEJsonPathObserver(path) {
    bool configured = false;
    json_get_bool_checked(json_object_get(Value(), "enabled"), &configured);
    enabled_ = configured && runtime_settings_get_bool(kFeature, false);
  }

  bool Enabled() const { return enabled_; }

  static constexpr char kFeature[] = "features.mac.enabled";

 private:
  bool enabled_;
};

namespace {

CERefCounter<CEMedia> *ce_media = nullptr;

}  // namespace

int ce_media_changed(void *, CEMedia *, CEMedia *) { return 0; }

void ce_media_attach() {
  // ce_media then stays null, which ce_media_enabled reports as false.
  if (!runtime_settings_get_bool(CEMedia::kFeature, false)) return;
  ce_media = new CERefCounter<CEMedia>("plugins.mac", ce_media_changed, nullptr, true);
}

void ce_media_release() { ce_observer_release(&ce_media); }

bool ce_media_enabled() {
  if (!ce_media) return false;
  CEMedia *snapshot = ce_media->Get();
  // Read before Unref, after which the snapshot may be gone.
  const bool enabled = snapshot->Enabled();
  snapshot->Unref();
  return enabled;
}
