// The sample-delivery worker of an engine instance: a thread that wakes the
// engine's delivery at the intervals the engine asks for, pushes the
// delivery settings into it, and the calls that queue objects and list what
// is queued. Every engine call here runs under the instance's worker lock,
// with an exception from the engine turned into 5001.
//
//   delivery_init(instance);          // operation 11000, running bit 0x2
//   delivery_thread_start(instance);  // settings pushed with 11012
//   delivery_run_now(instance);       // 11014, 11002 (urgent), host notified
//   delivery_stop(instance);          // thread joined, operation 11001
//
// Functions answering 0 or -1 set the thread's last error on -1: own 2001
// when delivery is not running, 9 already running, 10 bad argument, 2 no
// memory, or the engine's result (kind 3).
#pragma once

#include "engine/host/engine_instance.h"
#include "platform/param_list.h"
#include "platform/qor_event.h"

// One queued entry as delivery_queue_list reports it.
struct __attribute__((packed)) DeliveryQueueEntry {
  char name[81];
  u16 path[261];
  u8 flag;
  u32 kind;
};
static_assert(sizeof(DeliveryQueueEntry) == 608, "a queue entry is 608 bytes");

// The settings record operation 11012 carries.
struct __attribute__((packed)) DeliverySettingsRecord {
  u8 version;  // 1
  u32 reserved1;
  u32 reserved2;
  u16 exclude[2049];
  u16 user_mail[81];
  u32 send_files;
  u32 send_stats;
};
static_assert(sizeof(DeliverySettingsRecord) == 4277, "the settings record is 4277 bytes");

// The event flags of the worker.
enum : int {
  kDeliveryStop = 0,
  kDeliverySettingsChanged = 1,
  kDeliveryWake = 2,
  kDeliveryRunNow = 3,
};

// The worker's wait for any flag (-1 on a timeout, else the flag); tests
// replace it to see the timeouts without waiting minutes.
extern int (*delivery_event_wait)(qor_event_group *events, int timeout_ms);

int delivery_init(_t_zorvs_scanner_ *instance);
// 0; starts the thread when delivery runs and it has none yet.
int delivery_thread_start(_t_zorvs_scanner_ *instance);
int delivery_settings_set(_t_zorvs_scanner_ *instance, const DeliverySettings *settings);
// Operation 11012: the engine's result, 7015 without instance or worker
// lock, 3101 without a usable scanner, 5001 on an exception.
u32 delivery_settings_push(_t_zorvs_scanner_ *instance, const DeliverySettingsRecord *record);
// Without a worker thread the host is notified at once.
int delivery_run_now(_t_zorvs_scanner_ *instance);
int delivery_wake(_t_zorvs_scanner_ *instance);
int delivery_stop(_t_zorvs_scanner_ *instance);
// The settings' mode; 0 when not running.
u32 delivery_mode_get(_t_zorvs_scanner_ *instance);
// Operation 11003 with the object's record (texts at most 1023 units).
int delivery_submit(_t_zorvs_scanner_ *instance, u32 value, const char *path,
                    const param_list *params, const char *text, u32 value1, u32 value2,
                    const char *text2);
// Operation 11006 for each entry, stopping at the first failure; a
// negative count gives 0.
int delivery_submit_records(_t_zorvs_scanner_ *instance, const DeliveryQueueEntry *entries,
                            int count);
// 0 when operation 11011 answers for one entry, else 1.
int delivery_queue_probe(_t_zorvs_scanner_ *instance);
// The queued entries of kind 1, up to *count; *count becomes their number.
int delivery_queue_list(_t_zorvs_scanner_ *instance, DeliveryQueueEntry *entries, int *count);
int delivery_op_11009(_t_zorvs_scanner_ *instance);
int delivery_op_11016(_t_zorvs_scanner_ *instance, u32 value);
// Asks the engine to deliver its pending samples (1) with operation 11016,
// under the instance's lock with the thread's instance set, whether or not
// the worker runs: the engine's result, 8000 without an instance, 3101
// when its scanner cannot be taken.
u32 engine_sample_delivery(_t_zorvs_scanner_ *instance, int value);
// The host's notification after a run-now; called with data when both are
// set.
void delivery_notify_set(_t_zorvs_scanner_ *instance, void (*notify)(void *), void *data);
// A reload of the scanner kind: with delivery running, the old context
// stops its delivery (11001) and the new one starts it (11000).
void delivery_move(_t_zorvs_scanner_ *instance, EngineContext *old_ctx, EngineContext *new_ctx);
