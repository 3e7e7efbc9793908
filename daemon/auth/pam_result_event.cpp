// PAM results as product event codes.
#include "daemon/auth/pam_result_event.h"

namespace {

// Indexed by the Linux-PAM result, PAM_SUCCESS (0) to PAM_MODULE_UNKNOWN (28).
constexpr u32 kByResult[] = {
    0x14100000, 0x1510012B, 0x1510012C, 0x1510012D, 0x1510012E, 0x1510012F, 0x1510004C,
    0x15100132, 0x15100134, 0x15100135, 0x15100106, 0x15100131, 0x15100133, 0x15100139,
    0x1510013B, 0x15100136, 0x15100137, 0x15100138, 0x1510013F, 0x15100130, 0x1510013C,
    0x1510013D, 0x1510013E, 0x15100144, 0x14100010, 0x15100140, 0x15100141, 0x1510013A,
    0x15100142,
};
constexpr u32 kUnknownResult = 0x14100001;

}  // namespace

u32 pam_result_event_id(int result) {
  // The table has 29 entries: 28 picks the last one, while 29 and -1 give the unknown code. The
  // cast keeps the comparison between signed values.
  if (result < 0 || result >= static_cast<int>(sizeof kByResult / sizeof kByResult[0]))
    return kUnknownResult;
  return kByResult[result];
}

// Wrapping the number in EventCode makes the event carry the mapped code instead of the raw PAM
// result.
EventLogArgPamError::EventLogArgPamError(const char *name, int result)
    : EventLogArg(name, EventCode{pam_result_event_id(result)}) {}
