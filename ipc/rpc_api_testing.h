// Test support for code that reads settings through the process-wide RPC
// object: a stand-in that answers nothing, to derive from for the calls a
// test answers, and a scope that installs one.
#pragma once

#include <jansson.h>

#include "ipc/config_rpc.h"

namespace rpc_api_testing {

// Every call goes unanswered; values handed in are released.
class Unanswering : public RPCApi {
 public:
  json_t *ScreenSetValues(json_t *values, u64) override { return Unanswered(values); }
  json_t *ScreenValuesGet(json_t *paths, u64) override { return Unanswered(paths); }
  json_t *ScreenSetToDefault(json_t *paths, u64) override { return Unanswered(paths); }
  json_t *ScreenDefaultGet(json_t *paths) override { return Unanswered(paths); }
  json_t *ValueFlagsGet(json_t *paths, u64) override { return Unanswered(paths); }
  int GetTypedInTransaction(u32, void *, int, const char *, u64) override { return -1; }
  int SetTyped(u32, const void *, int, const char *, u64) override { return -1; }
  int GetTypedDefault(u32, void *, int, const char *) override { return -1; }

 protected:
  static json_t *Unanswered(json_t *taken) {
    json_decref(taken);
    return nullptr;
  }
};

// Installs api as the process-wide RPC object for its lifetime.
class Installed {
 public:
  explicit Installed(RPCApi *api) : saved_(rpc_api_instance) { rpc_api_instance = api; }
  ~Installed() { rpc_api_instance = saved_; }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;

 private:
  RPCApi *saved_;
};

}  // namespace rpc_api_testing
