// The staged roll-out gate: update.ver names a chance of about 1 in P and a
// deadline per gate; a client that waited longer since its last attempt has
// a better chance, and after the deadline every client goes ahead.
#pragma once

#include "platform/types.h"
#include "update/client/update_random.h"

// True: go ahead. reference_time is the last update attempt, -1 unknown.
bool upd_gate(const char *ver_path, const char *section, const char *prob_key,
              const char *delay_key, i64 reference_time, UpdateRandom *random, i64 now);

// The three gates: the update run ("SETUP" "UpdateProb"/"UpdateMaxDelay"),
// the program-component upgrade ("SETUP" "CompUpgradeProb"/
// "CompUpgradeMaxDelay") and the preliminary packages ("PRELIMINARY"
// "UpdateProb"/"UpdateMaxDelay").
bool upd_gate_update(const char *ver_path, i64 last_attempt, UpdateRandom *random, i64 now);
bool upd_gate_component_upgrade(const char *ver_path, i64 last_attempt, UpdateRandom *random,
                                i64 now);
bool upd_gate_preliminary(const char *ver_path, i64 last_attempt, UpdateRandom *random, i64 now);
