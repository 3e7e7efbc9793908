// Reading the scheduler's stored last runs: a JSON array of
// {"task_id": id, "time": seconds}, where id 0 carries the last check.
#pragma once

#include <jansson.h>

#include <functional>

#include "platform/types.h"

using SchedLastRunSink = std::function<void(u32 task_id, i64 time)>;

// Hands every well-formed element of stored to sink in order; anything
// else (not an array, an element without both members or of other types)
// is skipped.
void sched_last_runs_apply(json_t *stored, const SchedLastRunSink &sink);
