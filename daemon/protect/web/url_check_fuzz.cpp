// Raw messages through the URL check handler, as the read path hands them
// over (word 0 the message's size, word 1 its type), with the proxy agent
// of url_check_testutil.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "daemon/dispatch/scanner_testing.h"
#include "daemon/protect/web/url_check.h"
#include "daemon/protect/web/url_check_testutil.h"
#include "daemon/scan/config_snapshot.h"
#include "ipc/ipc_catalogue.h"

namespace {

void drain(int fd) {
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  // The queue first: it makes the settings snapshot over an empty tree.
  static scanner_testing::LocalQueue *local = new scanner_testing::LocalQueue();
  static const bool ready = (event_log_init_quiet(), url_check_test::start_proxy_agent(), true);
  (void)ready;
  if (size < sizeof(IpcMessageHeader) || size > (1u << 16)) return 0;
  std::vector<u32> words((size + 3) / 4);
  memcpy(words.data(), data, size);
  words[0] = static_cast<u32>(size);
  words[1] = IPC_MSG_URLCHECK;
  int peer = -1;
  DaemonCon *con = local->Add(&peer);
  fcntl(peer, F_SETFL, O_NONBLOCK);
  ConfigSnapshot snapshot;
  snapshot.Refresh();
  url_check_request(con, reinterpret_cast<const IpcMessageHeader *>(words.data()), &snapshot);
  snapshot.Release();
  drain(peer);
  close(peer);
  con->OnReadable();
  crqueue_release_closed();
  return 0;
}
