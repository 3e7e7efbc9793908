// For the URL check's fuzz target and benchmark: the proxy agent of the
// test product, enabled over the in-memory settings engine with web and
// phishing protection on and three small URL lists, and our scanner module
// as the process's engine. Built with the CONFENG_TEST_* definitions.
#pragma once

#include <jansson.h>

#include <cstdlib>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/name_cache.h"
#include "daemon/protect/config_observers.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/product_engine_testutil.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace url_check_test {

constexpr const char kSettings[] = R"({"plugins": {"proxy": {
  "enabled": true, "listen_port": 8091, "verbose": 0,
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

// TROV with the scanner and protocol scanning, as the test product offers
// them; made here so that Release builds without the test rows run too.
inline install_type *protocol_scanning_record() {
  static install_type record = [] {
    install_type r = *itype_record_by_type(ITYPE_TROV);
    r.scanner_enabled = true;
    r.firewall_enabled = true;
    r.protoscan_enabled = true;
    return r;
  }();
  return &record;
}

// Replaces the in-memory engine's tree (after whatever made the settings
// snapshot), creates the process RPC object and starts the agent. Ends the
// process when the build has no signed modules or the agent does not run.
inline void start_proxy_agent() {
  zorvs_itype = protocol_scanning_record();
  json_t *doc = json_loads(kSettings, 0, nullptr);
  json_object_set_new(doc, "runtime",
                      json_pack("{s:o}", "settings", runtime_feature_table(zorvs_itype)));
  fake_engine::Reset(doc);
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_runtime_attach_nowatch();
  ug_zorvs_scanner = engine_test::load_product_engine(
      CONFENG_TEST_MODMAPDIR, CONFENG_TEST_MODULE_DIR, kEngineBitScanner | kEngineBitProtoscan);
  if (!ug_zorvs_scanner) abort();
  if (!pwname) pwname = new PWName();
  if (!grname) grname = new GRName();
  proxy_agent_init(0);
  if (!proxy_agent_is_enabled()) abort();
}

}  // namespace url_check_test
