// The request queue's stop callback of the scanner.
#include "daemon/dispatch/queue_stop.h"

#include "daemon/core/daemon_con.h"
#include "daemon/core/notify_windows.h"
#include "daemon/core/request_queue.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/update/update_control.h"
#include "ipc/run_loop.h"

namespace {

void wake_reply_wait(LoopSocket *connection, void *) {
  static_cast<DaemonCon *>(connection)->DeliverReply(nullptr);
}

}  // namespace

void crqueue_on_close() {
  notify_windows_stop();
  cancel_update();
  if (crqueue) crqueue->ForEachConnection(wake_reply_wait, nullptr);
  // The last worker to leave stops the loop; without workers nobody would.
  ScanThreadManager *manager = ug_scan_thrd_mgr;
  if (manager && manager->loop && scan_workers_count(manager) == 0) manager->loop->Stop();
}
