// The scan worker manager as the daemon's settings see it: workers are
// started for a request list (1 fast, 0 normal, -1 any) and stopped by
// count. Until the scan workers themselves exist, the manager only keeps
// the number of workers per list.
#pragma once

enum : int { SCAN_LIST_ANY = -1, SCAN_LIST_NORMAL = 0, SCAN_LIST_FAST = 1 };

struct ScanThreadManager {
  int running[3];  // by list + 1
};
struct ScanWorker {
  ScanThreadManager *manager;
  int list;
};

// None until the scanner's main loop creates the manager.
extern ScanThreadManager *ug_scan_thrd_mgr;

// A new worker for list, or none.
ScanWorker *scan_worker_create(ScanThreadManager *manager, int list);
// Starts the worker's thread; the manager owns it from then on.
void scan_worker_start(ScanWorker *worker);
// Stops count workers of list.
void scan_workers_stop(ScanThreadManager *manager, int list, int count);
