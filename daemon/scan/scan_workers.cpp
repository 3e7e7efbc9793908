// The interim scan worker manager: counts the workers of each list.
#include "daemon/scan/scan_workers.h"

ScanThreadManager *ug_scan_thrd_mgr = nullptr;

ScanWorker *scan_worker_create(ScanThreadManager *manager, int list) {
  if (list < SCAN_LIST_ANY || list > SCAN_LIST_FAST) return nullptr;
  return new ScanWorker{manager, list};
}

void scan_worker_start(ScanWorker *worker) {
  ++worker->manager->running[worker->list + 1];
  delete worker;
}

void scan_workers_stop(ScanThreadManager *manager, int list, int count) {
  int &running = manager->running[list + 1];
  running = count < running ? running - count : 0;
}
