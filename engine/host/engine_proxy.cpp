// Reading and writing the proxy section of the settings block.
#include "engine/host/engine_proxy.h"

#include <string.h>

#include <mutex>
#include <shared_mutex>

EngineProxyCopy::EngineProxyCopy(_t_zorvs_scanner_ *instance) {
  if (!instance) return;
  std::shared_lock<std::shared_mutex> hold(instance->settings_lock);
  memcpy(&settings_, instance->settings_block, sizeof settings_);
  // The block is outside input to this reader: every text ends inside it.
  settings_.host[sizeof settings_.host - 1] = 0;
  settings_.user[sizeof settings_.user - 1] = 0;
  settings_.password[sizeof settings_.password - 1] = 0;
}

EngineProxyCopy::~EngineProxyCopy() { explicit_bzero(&settings_, sizeof settings_); }

void engine_proxy_store(u8 *settings_block, const EngineProxySettings &proxy) {
  memcpy(settings_block, &proxy, sizeof proxy);
}
