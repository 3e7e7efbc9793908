// disklog_write into the event log, without and with a GUI client that
// receives every record as message 73, against the store's own append of
// the same 200-byte records in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/disklog_testutil.h"
#include "ipc/config_rpc.h"
#include "ipc/loop_socket.h"
#include "ipc/run_loop.h"
#include "platform/install_testutil.h"

namespace {

const std::string kRecord(200, 'e');

// The table over a private install root, built once for the process.
void table_once() {
  static const bool built = [] {
    auto *root = new install_test::InstallRoot();
    std::filesystem::create_directories(root->slot(INSTALL_DIR_EBASE));
    if (!install_dirs_get(1, root->root().c_str())) abort();
    const char *doc = R"({"daemon": {"settings": {"disklogs": {"max_last": 10}}},
                          "runtime": {"settings": {"features": {}}}})";
    fake_engine::Reset(json_loads(doc, 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
    return true;
  }();
  (void)built;
}

void BM_StoreAppend(benchmark::State &state) {
  disklog_test::TempDir dir;
  disklog_test::Store s = disklog_test::open_store(dir.path() + "/log.dat", DISKLOG_OPEN_WRITE);
  for (auto _ : state) {
    if (disklog_store_append(s.get(), 0x10002, kRecord.data(), 200, 0,
                             DISKLOG_APPEND_RETURN_VALUE, nullptr, DISKLOG_NEXT_VALUE) < 0)
      return state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppend);

void BM_DisklogWrite(benchmark::State &state) {
  table_once();
  for (auto _ : state) disklog_write(DISKLOG_SLOT_EVENTS, kRecord.data(), 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisklogWrite);

// One GUI connection in a request queue whose loop runs on its own thread;
// a reader drains what the connection is sent.
void BM_DisklogWriteToGuiClient(benchmark::State &state) {
  table_once();
  ERunLoop *loop = run_loop_get(1);
  const std::string name = std::string(1, '\0') + "trov-disklog-bench-" + std::to_string(getpid());
  const int listen_fd = sock_listen_unix(name.c_str(), 0600);
  if (listen_fd < 0) return state.SkipWithError("no listening socket");
  crqueue = new CRQueue(
      new ELoopSocket(listen_fd, 0), 16, 1024, [](CRQueue *, long fd) { close(fd); },
      [](CRQueue *, LoopSocket *) {}, nullptr, 1);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return state.SkipWithError("no socket pair");
  DaemonCon *con = DaemonCon::Create(fds[0]);
  con->SetKind(client_kind_find(CLIENT_ID_GUI));
  con->MarkGui();
  con->Ref();
  crqueue->AddConnection(con);
  crqueue->JoinGroup(CLIENT_ID_GUI, con);
  std::thread loop_thread([loop] { loop->Run(); });
  std::atomic<u64> received{0};
  std::thread reader([&received, fd = fds[1]] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) received += static_cast<u64>(n);
  });
  for (auto _ : state) disklog_write(DISKLOG_SLOT_EVENTS, kRecord.data(), 200);
  state.SetItemsProcessed(state.iterations());
  // Every message reaches the client before the queue goes.
  const u64 expected = static_cast<u64>(state.iterations()) * (40 + 28 + 200);
  while (received.load() < expected) std::this_thread::yield();
  loop->Stop();
  loop_thread.join();
  crqueue->RemoveConnection(con);
  con->CloseFd();
  con->Unref();
  close(fds[1]);
  reader.join();
  crqueue_signal_stop(crqueue);
  crqueue->Unref();
  crqueue = nullptr;
}
BENCHMARK(BM_DisklogWriteToGuiClient);

}  // namespace
