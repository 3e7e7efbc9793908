// The privileges observer over the in-memory engine for a test's duration.
#include "daemon/auth/testing/root_only_privileges.h"

#include <jansson.h>

#include "daemon/auth/config_observers.h"
#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"

RootOnlyPrivileges::RootOnlyPrivileges() {
  if (!rpc_api_instance) {
    own_engine_ = true;
    fake_engine::Reset(json_object());
    rpc_daemon_create("TROV", nullptr, nullptr);
  }
  fake_engine::Set("daemon.settings.security.privileges", R"({"users": [], "groups": []})");
  ce_privileges_attach();
}

RootOnlyPrivileges::~RootOnlyPrivileges() {
  ce_privileges_release();
  if (own_engine_) rpc_api_destroy();
}
