// Byte streams from a client through the read path (framing, descriptors
// announced but absent, identification, routing) and every queued request
// through the dispatcher, on one thread. Requests that would act on the
// machine (halt or reboot, the version check over the network) are taken
// out before dispatch.
#include <unistd.h>

#include <algorithm>

#include "daemon/dispatch/scanner_testing.h"

namespace {

bool dispatchable(const DaemonReq *request) {
  return request->Type() != 42 && request->Type() != 95;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  static scanner_testing::LocalQueue *local = new scanner_testing::LocalQueue();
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
