// Switching between update channels through data.txt.
#include "update/client/update_channel.h"

#include <cstring>
#include <mutex>

#include "platform/data_store.h"
#include "update/client/server_list.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_fetch.h"
#include "update/client/update_files.h"
#include "update/client/update_state.h"

namespace {

// kConfirmFailed is returned only when the wanted group was already stored and its repeated fetch
// failed; a fetch that fails right after a switch gives its own code.
enum : int {
  kOk = 0,
  kBadArgument = 4865,
  kConfirmFailed = 20486,
  kAlreadyThere = 20487,
  kNoState = 12548,
};

// The initial values stand for keys that data.txt lacks: the switch counts as finished and both
// group names are empty.
struct GroupState {
  u32 finished = 1;
  char current[64] = "";
  char old[64] = "";
};

bool read_state(const char *data_dir, GroupState *state) {
  DataStore *store = DataStoreOpen(data_dir);
  if (!store) return false;
  DataStoreGetInt(store, "SwitchUpdateGroupFinished", &state->finished);
  DataStoreGetString(store, "UpdateServerGroup", state->current, sizeof state->current);
  DataStoreGetString(store, "UpdateServerGroupOld", state->old, sizeof state->old);
  DataStoreClose(store);
  return true;
}

// These two groups are never remembered as the regular one, or channel 0 could lead back to them.
// The match is case-sensitive.
bool special(const char *group) {
  return strcmp(group, "Prerelease") == 0 || strcmp(group, "Deferred") == 0;
}

}  // namespace

int upd_set_channel(UpdateContext *context, const UpdateOptions *options, int channel) {
  if (!context || !options) return kBadArgument;
  // The mutex must be recursive, since upd_test_fetch locks it again further down on the same
  // thread.
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  switch (channel) {
    case 0:
      return upd_switch_group(context, options, nullptr, 0);
    case 1:
      return upd_switch_group(context, options, "Prerelease", 1);
    case 2:
      return upd_switch_group(context, options, "Deferred", 1);
    default:
      return kBadArgument;
  }
}

int upd_switch_group(UpdateContext *context, const UpdateOptions *options, const char *group,
                     int to_group) {
  GroupState state;
  if (!read_state(options->data_dir, &state)) return kNoState;
  // The regular group is remembered before it is left.
  if (state.current[0] && !special(state.current) && strcmp(state.current, state.old) != 0) {
    // For example, leaving "G" for "Prerelease" stores "G" as the old group. Going on to
    // "Deferred" leaves it alone, so channel 0 still returns to "G".
    memcpy(state.old, state.current, sizeof state.old);
    const UpdStateEntry entry{"UpdateServerGroupOld", state.old};
    if (upd_state_write(options->data_dir, &entry, 1) != 0) return kNoState;
  }
  const char *target = state.old;
  if (to_group) {
    if (!group || !group[0]) return kBadArgument;
    target = group;
  }
  if (strcmp(state.current, target) != 0)
    return upd_apply_group(context, options, !to_group, target);
  // The group is already stored. If its last fetch succeeded there is nothing to do; otherwise
  // only the confirmation is repeated.
  if (state.finished) return kAlreadyThere;
  return upd_confirm_group(context, options) != kOk ? kConfirmFailed : kOk;
}

int upd_apply_group(UpdateContext *context, const UpdateOptions *options, int restore_old,
                    const char *group) {
  upd_delete_package_sets(context->update_dir, nullptr);
  GroupState state;
  if (!read_state(options->data_dir, &state)) return kNoState;
  // The state is read afresh, so state.old includes a regular group that upd_switch_group has just
  // stored.
  const char *value = restore_old || !group || !group[0] ? state.old : group;
  const UpdStateEntry entry{"UpdateServerGroup", value};
  if (upd_state_write(options->data_dir, &entry, 1) != 0) return kNoState;
  // The default servers were stored for the former group, so they are cleared before the fetch
  // that confirms the new one.
  upd_clear_default_servers(options);
  return upd_confirm_group(context, options);
}

int upd_confirm_group(UpdateContext *context, const UpdateOptions *options) {
  // The fetch writes data.txt itself, so the store is opened after it.
  const int result = upd_test_fetch(context, options);
  // A failed fetch leaves the new group in place and stores "0", which makes the next switch to
  // the same group try the fetch again.
  const UpdStateEntry entry{"SwitchUpdateGroupFinished", result != kOk ? "0" : nullptr};
  if (upd_state_write(options->data_dir, &entry, 1) != 0) return kNoState;
  return result;
}

int upd_test_fetch(UpdateContext *context, const UpdateOptions *options) {
  // The phase is atomic and read without the lock. Taking the lock then waits until the run on
  // another thread lets go, after which its result can be read.
  if (context->phase.load() != UPDATE_PHASE_IDLE) {
    std::lock_guard<std::recursive_mutex> wait(context->lock);
    return static_cast<int>(context->last_fetch_result);
  }
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  // The caller's options are only borrowed for the fetch; putting the former pointer back keeps
  // the context from holding one that may outlive its target.
  const UpdateOptions *saved = context->options;
  context->options = options;
  const int result = upd_fetch_update_ver(context, 1);
  context->options = saved;
  return result;
}
