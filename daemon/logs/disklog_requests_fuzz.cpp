// Arbitrary messages to the four disk-log request handlers over a fresh
// connection each: the first byte picks the handler, the rest is the
// message, whose word 0 is its real length as the dispatcher guarantees.
// The data directory holds the event log and two scan logs.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/daemon_con.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_requests.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/scanlog_testutil.h"
#include "ipc/config_rpc.h"
#include "platform/install_testutil.h"

namespace {

void set_up_once() {
  static const bool done = [] {
    static const install_test::InstallRoot root;
    std::filesystem::create_directories(root.slot(INSTALL_DIR_EBASE));
    if (!install_dirs_get(1, root.root().c_str())) abort();
    const char *doc = R"({"daemon": {"settings": {"disklogs": {"max_last": 5}}},
                          "runtime": {"settings": {"features": {}}}})";
    fake_engine::Reset(json_loads(doc, 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
    for (int i = 0; i < 3; i++) disklog_write(DISKLOG_SLOT_EVENTS, "event", 5);
    scanlog_test::ScanLog log;
    log.threats = {"a", "b"};
    scanlog_test::write_scan_log(std::string(disklog_data_dir()) + "/ndl1.dat", log);
    log.user = "nobody";
    scanlog_test::write_scan_log(std::string(disklog_data_dir()) + "/ndl2.dat", log);
    return true;
  }();
  (void)done;
}

using Handler = void (*)(DaemonCon *, const IpcMessageHeader *);
const Handler kHandlers[] = {disklog_format_request, disklog_delete_scanlog_request,
                             disklog_delete_records_request, disklog_get_records_request};
const u32 kTypes[] = {8, 9, 10, 11};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  if (size < 1 + sizeof(IpcMessageHeader)) return 0;
  const unsigned pick = data[0] % 4;
  std::vector<u8> message(data + 1, data + size);
  const u32 length = static_cast<u32>(message.size());
  memcpy(message.data(), &length, 4);
  memcpy(message.data() + 4, &kTypes[pick], 4);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  DaemonCon *con = DaemonCon::Create(fds[0]);
  if (!con) abort();
  kHandlers[pick](con, reinterpret_cast<const IpcMessageHeader *>(message.data()));
  // Replies left queued go with the connection.
  con->CloseFd();
  con->Unref();
  close(fds[1]);
  return 0;
}
