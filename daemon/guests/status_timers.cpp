// The guests' status timers and the protection-status announce they send.
#include "daemon/guests/status_timers.h"

#include <algorithm>
#include <mutex>

#include "daemon/guests/policy_catalog.h"
#include "daemon/guests/sva_link.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/update/update_settings.h"
#include "ipc/eloop_timer.h"
#include "platform/components.h"

namespace {

// Runs three timers behind the guests' status messages. One sends the policy status, one sends the
// protection status if it is marked changed, and one only sets that mark, so the send itself
// follows at the next protection tick. Starting creates the timers with interval 0 and then gives
// them their periods.
constexpr u32 kNotProtectedStatus = 2;
constexpr u32 kNotProtectedCode = 0x12000004;

struct Timers {
  ELoopTimer *policy_status = nullptr;
  ELoopTimer *protection_status = nullptr;
  ELoopTimer *protection_status_force = nullptr;
};

// Started and stopped on the loop's thread, re-armed on the thread that
// delivers settings changes.
std::mutex timers_lock;
Timers timers;

// Stops first so that the new period counts from now. A negative period becomes 0; cast unclamped,
// -1 would turn into a huge u64 interval.
void rearm(ELoopTimer *timer, i64 period_ms) {
  if (!timer) return;
  timer->Stop();
  timer->SetInterval(static_cast<u64>(std::max<i64>(period_ms, 0)));
  timer->Start();
}

ELoopTimer *new_timer(eloop_timer_fn callback) {
  auto *timer = new ELoopTimer();
  timer->Init(0, callback, nullptr);
  return timer;
}

// Clears the pointer, so a second stop does nothing and a later start creates the timer anew.
void release(ELoopTimer **timer) {
  if (!*timer) return;
  (*timer)->Stop();
  (*timer)->Unref();
  *timer = nullptr;
}

void sva_machine_add_product_info(const sva_machine_info_t *machine, PListNode *status,
                                  void *scanning) {
  if (!*static_cast<bool *>(scanning) || machine->number == 0)
    mdm_build_product_info(status, kNotProtectedStatus, kNotProtectedCode);
}

}  // namespace

void vm_policy_timers_start() {
  {
    std::lock_guard<std::mutex> hold(timers_lock);
    // A timer that exists is kept, so start may be called again.
    if (!timers.policy_status)
      timers.policy_status =
          new_timer([](ELoopTimer *, RefObj *) { policy_status_send(&ug_policy_catalog); });
    if (!timers.protection_status)
      timers.protection_status =
          new_timer([](ELoopTimer *, RefObj *) { sva_protection_status_send(); });
    if (!timers.protection_status_force)
      timers.protection_status_force =
          new_timer([](ELoopTimer *, RefObj *) { status_change_mark(); });
  }
  // Called after the block above has released timers_lock, which vm_policy_timers_set_periods
  // takes again; the mutex is not recursive.
  vm_policy_timers_rearm();
}

void vm_policy_timers_rearm() {
  if (!sva_observer) return;
  vm_policy_timers_set_periods(sva_policy_status_interval(), sva_protection_status_min_interval(),
                               sva_protection_status_max_interval());
}

void vm_policy_timers_set_periods(i64 policy_ms, i64 protection_min_ms, i64 protection_max_ms) {
  std::lock_guard<std::mutex> hold(timers_lock);
  rearm(timers.policy_status, policy_ms);
  rearm(timers.protection_status, protection_min_ms);
  rearm(timers.protection_status_force, protection_max_ms);
}

void vm_policy_timers_stop() {
  std::lock_guard<std::mutex> hold(timers_lock);
  release(&timers.policy_status);
  release(&timers.protection_status);
  release(&timers.protection_status_force);
}

void sva_protection_status_send() {
  // exchange reads and clears the mark in one step, so a change marked during the send below is
  // kept for the next tick. When the first check fails, the mark is left alone.
  if (!itype_has_sva(1) || !protection_status_changed.exchange(false)) return;
  SvaMachines *machines = sva_machines_get();
  if (!machines) return;
  ConfigSnapshot view;
  view.Refresh();
  bool scanning = cecfg_scanning_enabled(view.Global());
  PListNode *document = nullptr;
  sva_machines_announce(machines, &document, PListNode{}, sva_machine_add_product_info, &scanning);
  machines->Unref();
  ug_policy_catalog.send_document(&document);
  plist_ptr_free(&document);
  view.Release();
}
