// The staged roll-out gate over the keys of upd.ver.
#include "update/client/rollout_gate.h"

#include <cstdlib>

#include "platform/ini_file.h"

namespace {

// Decides whether a client goes ahead now or waits, from a divisor and a deadline read from the
// version file. upd_gate does the work, and the three named gates only choose the section and
// keys. The random source is drawn from only when neither a zero divisor nor the deadline has
// already opened the gate.
constexpr i64 kRandomRange = 2147483647;

// The key's decimal value as an unsigned 32-bit number, 0 when missing.
u32 read_u32(const char *path, const char *section, const char *key) {
  char text[32] = "";
  if (IniGetString(section, key, "", text, sizeof text, path) == 0) return 0;
  return static_cast<u32>(strtoull(text, nullptr, 10));
}

}  // namespace

bool upd_gate(const char *ver_path, const char *section, const char *prob_key,
              const char *delay_key, i64 reference_time, UpdateRandom *random, i64 now) {
  u32 divisor = read_u32(ver_path, section, prob_key);
  if (reference_time != -1 && reference_time < now) {
    // Only whole hours count: a divisor of 10 becomes 2 after five hours and 0 after twenty, which
    // opens the gate.
    const i64 hours = (now - reference_time) / 3600;
    if (hours > 0) divisor = static_cast<u32>(divisor / static_cast<u64>(hours));
  }
  if (divisor == 0) return true;
  const u32 deadline = read_u32(ver_path, section, delay_key);
  // Compared as unsigned, so deadlines beyond 2038 work. A missing deadline reads as 0 and has
  // passed.
  if (deadline <= static_cast<u32>(now)) return true;
  const i64 drawn = static_cast<i64>(random->Next()) * divisor;
  // Passes when drawn times divisor is at most 2147483647: with divisor 2, draws up to 1073741823.
  return (drawn - 1) / kRandomRange == 0;
}

bool upd_gate_update(const char *ver_path, i64 last_attempt, UpdateRandom *random, i64 now) {
  return upd_gate(ver_path, "SETUP", "UpdateProb", "UpdateMaxDelay", last_attempt, random, now);
}

bool upd_gate_component_upgrade(const char *ver_path, i64 last_attempt, UpdateRandom *random,
                                i64 now) {
  return upd_gate(ver_path, "SETUP", "CompUpgradeProb", "CompUpgradeMaxDelay", last_attempt,
                  random, now);
}

bool upd_gate_preliminary(const char *ver_path, i64 last_attempt, UpdateRandom *random, i64 now) {
  return upd_gate(ver_path, "PRELIMINARY", "UpdateProb", "UpdateMaxDelay", last_attempt, random,
                  now);
}
