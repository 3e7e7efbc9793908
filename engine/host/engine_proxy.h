// The proxy section at the start of an instance's settings block (the rest
// of the block belongs to the update service), and a copy taken under the
// settings lock for one request. The copy holds a password: it wipes itself.
#pragma once

#include "engine/host/engine_instance.h"

struct __attribute__((packed)) EngineProxySettings {
  char host[64];
  u32 port;
  char user[256];
  char password[256];
  u8 enabled;  // a request that cannot reach the proxy goes direct
};
static_assert(sizeof(EngineProxySettings) <= sizeof(EngineInitParams::settings_block),
              "the proxy section fits the settings block");

class EngineProxyCopy {
 public:
  // Empty texts, port 0 and the switch off without an instance.
  explicit EngineProxyCopy(_t_zorvs_scanner_ *instance);
  ~EngineProxyCopy();
  EngineProxyCopy(const EngineProxyCopy &) = delete;
  EngineProxyCopy &operator=(const EngineProxyCopy &) = delete;

  const EngineProxySettings &get() const { return settings_; }

 private:
  EngineProxySettings settings_{};
};

// Writes the proxy section of a settings block (creation parameters).
void engine_proxy_store(u8 *settings_block, const EngineProxySettings &proxy);
