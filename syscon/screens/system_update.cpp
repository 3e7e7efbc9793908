// The automatic operating-system update the daemon calls for: one yum run
// at a time on the settings thread's run loop.
#include "syscon/screens/system_update.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "syscon/appliance_packages.h"
#include "syscon/console_settings.h"
#include "syscon/daemon_link.h"
#include "syscon/screens/enforced.h"
#include "syscon/state_files.h"

namespace {

constexpr u32 kEventUpdateFailed = 0x151000EA;

// The operating-system version the run brings.
class AsyncUpdateData : public RefObj {
 public:
  explicit AsyncUpdateData(std::string version) : version(std::move(version)) {}
  const std::string version;
};

void on_system_update_done(RunCmdAsyncC *run, long event, RefObj *user) {
  if (event != RUN_ASYNC_REAPED) return;
  const int status = run->ExitStatus();
  if (status != 0) {
    EventLogArg code("ErrorCode", status);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventUpdateFailed, &code);
  } else {
    {
      std::lock_guard<std::mutex> lock(sec_status_lock);
      security_status &= ~static_cast<u64>(STATUS_SYSTEM_UPDATES);
    }
    auto *data = static_cast<AsyncUpdateData *>(user);
    if (data && !data->version.empty()) os_update_version_write(data->version.c_str());
    request_updates_check();
  }
  sys_upg_in_progress = 0;
  refresh_status();
}

}  // namespace

void start_system_update() {
  if (!zorvs_itype || !zorvs_itype->appliance_sys_upg_enabled) return;
  {
    std::shared_lock<std::shared_mutex> lock(cfg_lock);
    if (!cfg.system_upd_enabled) return;
  }
  if (sys_upg_in_progress) return;
  std::vector<std::string> packages;
  std::string product_version, os_version;
  if (!fetch_update_list(&packages, &product_version, &os_version) || packages.empty()) return;
  sys_upg_in_progress = 1;
  refresh_status();
  // The run holds the data's only reference and drops it once reaped.
  if (!yum_update_async(packages, on_system_update_done, new AsyncUpdateData(os_version))) {
    sys_upg_in_progress = 0;
    refresh_status();
  }
}
