// Byte streams from a client through the read path (framing, descriptors
// announced but absent, identification, routing) and every queued request
// through the dispatcher, on one thread. Requests that would act on the
// machine (halt or reboot, the version check over the network) are taken
// out before dispatch.
#include <unistd.h>

#include <algorithm>

#include "daemon/config/runtime_flags.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

bool dispatchable(const DaemonReq *request) {
  return request->Type() != 42 && request->Type() != 95;
}

// What the scanner has before its socket takes any client and keeps while
// requests run: the configuration RPC, through which handlers read and
// write settings, and the runtime feature flags with their observer.
scanner_testing::LocalQueue *local_queue() {
  static scanner_testing::LocalQueue *local = [] {
    auto *queue = new scanner_testing::LocalQueue();
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_publish();
    ce_runtime_attach_nowatch();
    return queue;
  }();
  return local;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  scanner_testing::LocalQueue *local = local_queue();
  int peer = -1;
  DaemonCon *con = local->Add(&peer);
  size_t done = 0;
  while (done < size && !con->IsClosed()) {
    const size_t chunk = std::min<size_t>(size - done, 4096);
    if (!scanner_testing::write_all(peer, std::string(reinterpret_cast<const char *>(data) + done,
                                                      chunk)))
      break;
    done += chunk;
    con->OnReadable();
  }
  close(peer);
  if (!con->IsClosed()) con->OnReadable();
  ConfigSnapshot snapshot;
  while (DaemonReq *request = local->Take()) {
    if (dispatchable(request)) dispatch_request(-1, request, nullptr, &snapshot);
    request->Unref();
  }
  crqueue_release_closed();
  return 0;
}
