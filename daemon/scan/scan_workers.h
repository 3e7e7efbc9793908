// The scanner's worker threads: each takes requests from one list of the
// request queue (1 fast, 0 normal, -1 any), refreshes its settings view,
// hands the request to the dispatcher and releases it. The manager keeps
// every worker until its exit message has been read, then joins it. Where
// the shared-memory slot pool exists, each worker holds one slot for its
// whole life; with the kernel file-access device each worker registers
// with it, so that its own file accesses are not intercepted.
//
// A pool shrinks through stop tokens of the queue: the worker that takes
// one leaves its loop and sends the exit message (type 121) over the
// scanner's own connection; the read path passes it to
// scan_workers_on_exit_message, which joins and frees the worker.
#pragma once

#include <pthread.h>

#include <csignal>
#include <map>

#include "daemon/scan/config_snapshot.h"
#include "platform/types.h"

class DaemonReq;
class ERunLoop;
struct IpcMessageHeader;

enum : int { SCAN_LIST_ANY = -1, SCAN_LIST_NORMAL = 0, SCAN_LIST_FAST = 1 };

// At most this many workers exist at a time.
constexpr u32 kScanWorkersMax = 128;

struct ScanWorker;

// The dispatcher the workers call: (source list or -1, request, worker, view).
using scan_dispatch_fn = void (*)(int source_list, DaemonReq *request, ScanWorker *worker,
                                  ConfigSnapshot *snapshot);

struct ScanThreadManager {
  pthread_mutex_t mutex;
  u32 next_number = 0;
  std::map<u32, ScanWorker *> workers;
  u32 finished = 0;
  // Workers asked for per list (list + 1): started minus those asked to stop.
  int running[3] = {};
  // Set by the scanner before workers start; none for tests and idle pools.
  scan_dispatch_fn dispatch = nullptr;
  // Non-zero once the process is stopping: requests are then dropped unanswered.
  const volatile sig_atomic_t *stopping = nullptr;
  // Stopped when the last worker has left its loop.
  ERunLoop *loop = nullptr;
};

struct ScanWorker {
  // Creates the thread; ends the process (71) when it cannot.
  void Start();
  // The thread's body.
  void Run();
  // Records the object being scanned for the trace (none: idle).
  void SetCurrent(i32 pid, const char *object);
  // The worker's shared-memory slot: address and size out, byte offset in
  // the segment returned. Only for workers that hold one (aborts otherwise).
  u32 GetShmSlot(void **address, u32 *size);

  ScanThreadManager *manager;
  char current_object[1024];
  i32 client_pid;
  pthread_mutex_t lock;
  u32 number;
  pthread_t thread;
  bool started;
  // Left its loop; only such a worker is removed by an exit message.
  bool done;
  i32 list;
  // The slot taken from ug_shm_pool; address none without a pool.
  u32 slot_offset;
  void *slot_address;
  u32 slot_size;
  ConfigSnapshot snapshot;
};

// None until the scanner's main loop creates the manager.
extern ScanThreadManager *ug_scan_thrd_mgr;

void scan_workers_init(ScanThreadManager *manager);
// Joins and frees every remaining worker.
void scan_workers_destroy(ScanThreadManager *manager);
// A new worker for list, or none (event 0x151000F8) when 128 exist. With a
// slot pool the worker takes a slot, waiting for one to be free.
ScanWorker *scan_worker_new(ScanThreadManager *manager, int list);
// Asks the request queue to stop count workers of list.
void scan_workers_stop(ScanThreadManager *manager, int list, int count);
// A worker left its loop: counts it, stops the loop after the last one and,
// unless the process is stopping, sends its exit message.
void scan_worker_finished(ScanThreadManager *manager, u32 number);
// Removes and joins the worker named by word 6 of an exit message; a number
// that names no worker that left its loop is ignored, with an event.
void scan_workers_on_exit_message(ScanThreadManager *manager, const IpcMessageHeader *msg);
// Appends one line per worker, in number order, to the trace file: the time,
// worker number, request list, client pid and current object ('NULL' when
// idle). Skipped with an event unless path is a regular file of this user.
void scan_workers_dump_trace(ScanThreadManager *manager, const char *path = "/tmp/zscan_files");
// Workers currently held (not yet removed).
u32 scan_workers_count(ScanThreadManager *manager);
// Registers with the kernel file-access device and unregisters again, as
// every worker does, so that a device that cannot be used stops the start:
// a failed registration ends the process group and the process (status 69).
// Does nothing unless the on-access agent kind needs the device.
void scan_dazuko_probe();
