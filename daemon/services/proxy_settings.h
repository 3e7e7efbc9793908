// The daemon's HTTP proxy settings: the observer of the global proxy, the
// accessors of a proxy snapshot and the proxy record of the version check.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

class CEProxy : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

// The observer of "daemon.settings.proxy"; null while not attached.
extern CERefCounter<CEProxy> *ce_proxy_settings;

// Accessors of a snapshot the caller holds a reference to. The texts
// belong to the snapshot; a proxy not in use gives empty texts and port 0.
bool proxy_settings_use(const CEProxy *proxy);
const char *proxy_settings_address(const CEProxy *proxy);
u16 proxy_settings_port(const CEProxy *proxy);
const char *proxy_settings_username(const CEProxy *proxy);
const char *proxy_settings_password(const CEProxy *proxy);
// The configured "use" value (0, 1 or 2), whatever the use flag says.
int proxy_settings_use_mode(const CEProxy *proxy);

// The proxy record of the version check.
struct ProxyInfo {
  u32 use;
  char address[256];
  u32 port;
  char username[64];
  char password[64];
};

// Fills out from the current global proxy snapshot.
void proxy_info_fill(ProxyInfo *out);
