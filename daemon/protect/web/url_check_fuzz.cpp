// Raw messages through the URL check handler, as the read path hands them
// over (word 0 the message's size, word 1 its type), with the proxy agent
// enabled over the in-memory settings engine, its URL lists and the URL
// evaluation from our scanner module.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/name_cache.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web/url_check.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/engine_instance.h"
#include "ipc/config_rpc.h"
#include "ipc/ipc_catalogue.h"
#include "platform/install_type.h"
#include "platform/install_type_test_product.h"

namespace {

const char kSettings[] = R"({"plugins": {"proxy": {
  "enabled": true, "listen_port": 8091, "verbose": 8192,
  "protoscan": {
    "common": {"web_protection_enabled": true, "email_protection_enabled": false,
               "phishing_protection_enabled": true},
    "http": {"enable": true, "ssl_enable": false, "ports": "80", "ssl_ports": "443"},
    "ftp": {"enable": false, "ssl_enable": false, "ports": "21", "ssl_ports": "990"},
    "pop3": {"enable": false, "ssl_enable": false, "ports": "110", "ssl_ports": "995"},
    "imap": {"enable": false, "ssl_enable": false, "ports": "143", "ssl_ports": "993"}},
  "url_exclude": {"enable": true, "notify": true, "url": ["excluded.test"]},
  "url_white": {"enable": true, "notify": true, "url": ["white.test"]},
  "url_black": {"enable": true, "notify": true, "url": ["black.test"]},
  "url_allow_only_white_list": false}}})";

void set_up() {
  event_log_init_quiet();
  zorvs_itype = itype_record_by_type(kItypeTrovTest);
  json_t *doc = json_loads(kSettings, 0, nullptr);
  json_object_set_new(doc, "runtime",
                      json_pack("{s:o}", "settings", runtime_feature_table(zorvs_itype)));
  fake_engine::Reset(doc);
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_runtime_attach_nowatch();
  setenv("MODMAPDIR", CONFENG_TEST_MODMAPDIR, 1);
  EngineInitParams *params = engine_init_params_create();
  snprintf(params->dirs[0], sizeof params->dirs[0], "%s", CONFENG_TEST_MODULE_DIR);
  ug_zorvs_scanner =
      engine_instance_create_default(params, kEngineBitScanner | kEngineBitProtoscan);
  engine_init_params_free(params);
  if (!ug_zorvs_scanner || engine_reload_modules(ug_zorvs_scanner) != 0) abort();
  pwname = new PWName();
  grname = new GRName();
  proxy_agent_init(0);
  if (!proxy_agent_is_enabled()) abort();
}

void drain(int fd) {
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  // The queue first: it makes the settings snapshot over an empty tree.
  static scanner_testing::LocalQueue *local = new scanner_testing::LocalQueue();
  static const bool ready = (set_up(), true);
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
