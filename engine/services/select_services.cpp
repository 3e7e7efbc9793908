// Descriptor-set services over the qor_ layer's sets, which take any
// descriptor number but abort on a negative one.
#include "engine/services/network_services.h"
#include "engine/services/service_result.h"

namespace engine_service {
namespace {

constexpr u32 kLastSet = 2;  // 0 read, 1 write, 2 exceptional conditions

// Checks everything the layer relies on before a call reaches it. Both int casts in the callers
// depend on this: which is 0 to 2 and fd 0 to INT_MAX, so neither cast changes the value.
bool member_valid(const qor_select_set *set, u32 which, i64 fd) {
  return set && which <= kLastSet && svc_descriptor_valid(fd);
}

}  // namespace

u32 SelectCreate(qor_select_set **out) {
  if (!out) return SVC_INVALID_ARG;
  qor_select_set *set = qor_select_create();
  // On failure out is left as it was; on success the caller owns the set until SelectDestroy.
  if (!set) return SVC_FAILED;
  *out = set;
  return SVC_OK;
}

u32 SelectAdd(qor_select_set *set, u32 which, i64 fd) {
  if (!member_valid(set, which, fd)) return SVC_INVALID_ARG;
  qor_select_add(set, static_cast<int>(which), static_cast<int>(fd));
  return SVC_OK;
}

u32 SelectIsSet(qor_select_set *set, u32 which, i64 fd, u32 *flag) {
  if (!member_valid(set, which, fd)) return SVC_INVALID_ARG;
  const int found = qor_select_isset(set, static_cast<int>(which), static_cast<int>(fd));
  // The flag is optional. In SelectTestClear a null flag still removes the descriptor, so it works
  // there as a plain remove.
  if (flag) *flag = static_cast<u32>(found);
  return SVC_OK;
}

u32 SelectTestClear(qor_select_set *set, u32 which, i64 fd, u32 *flag) {
  if (!member_valid(set, which, fd)) return SVC_INVALID_ARG;
  const int found = qor_select_test_clear(set, static_cast<int>(which), static_cast<int>(fd));
  if (flag) *flag = static_cast<u32>(found);
  return SVC_OK;
}

u32 SelectClear(qor_select_set *set) {
  if (!set) return SVC_INVALID_ARG;
  qor_select_clear(set);
  return SVC_OK;
}

u32 SelectDestroy(qor_select_set *set) {
  if (!set) return SVC_INVALID_ARG;
  qor_select_destroy(set);
  return SVC_OK;
}

// A wait that times out answers SVC_OK with a count of 0, so callers must look at count to tell it
// from readiness.
u32 SelectWait(qor_select_set *set, int timeout_ms, i32 *count) {
  if (!set || !count) return SVC_INVALID_ARG;
  *count = qor_select_wait(set, timeout_ms, nullptr);
  return SVC_OK;
}

}  // namespace engine_service
