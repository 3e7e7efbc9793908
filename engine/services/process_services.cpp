// Process and interface information, and the reserved service numbers.
#include "engine/services/service_result.h"
#include "engine/services/system_services.h"
#include "platform/lasterr.h"

namespace engine_service {

u32 GetHostApiVersion(u64 *version) {
  // The output is optional here: a null version still answers SVC_OK, unlike the two getters
  // below.
  if (version) *version = kHostApiVersion;
  return SVC_OK;
}

u32 Sleep(int ms) {
  qor_sleep_ms(ms);
  return SVC_OK;
}

u32 GetLastErrorCode(u32 *code) {
  if (!code) return SVC_INVALID_ARG;
  *code = qor_lasterr_code();
  return SVC_OK;
}

u32 GetProcessId(i32 *pid) {
  if (!pid) return SVC_INVALID_ARG;
  *pid = qor_getpid();
  return SVC_OK;
}

u32 QueryFeature(u32 feature) {
  return feature == 256 || feature == 257 ? SVC_OK : SVC_NOT_SUPPORTED;
}

// Unlike the other reserved numbers this one looks at an argument: a null third slot gives 7010,
// anything else 5000, and the pointer is never followed.
u32 Reserved2004(u32, void *, void *checked, void *) {
  return checked ? SVC_FAILED : SVC_INVALID_ARG;
}

u32 NotSupported() { return SVC_NOT_SUPPORTED; }

}  // namespace engine_service
