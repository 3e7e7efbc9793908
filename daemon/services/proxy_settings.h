// The daemon's HTTP proxy settings: the observer of the global proxy, the
// accessors of a proxy snapshot and the proxy record of the version check.
#pragma once

#include <jansson.h>

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

// A proxy node: "use" (0 none, 1 this node's proxy, 2 the global one, in
// the update settings' nodes), "server.address", "server.port" and
// "server.credentials". In use only with "use" 1, an address and a port.
class CEProxy : public CEJsonPathObserver {
 public:
  explicit CEProxy(const char *path);
  explicit CEProxy(json_t *node);
  bool use() const { return use_; }

 private:
  bool use_ = false;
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
// Fills out from proxy (may be none). A proxy text longer than its field
// leaves the proxy unusable (use 0, empty texts): a cut host names another
// host, a cut credential fails.
void proxy_info_fill_from(const CEProxy *proxy, ProxyInfo *out);

// The proxy block of the update engine's configuration.
struct ProxyOptions {
  char address[64];
  u32 port;
  char username[256];
  char password[256];
};
static_assert(sizeof(ProxyOptions) == 580);
// Fills out (none: nothing) from proxy (none or not in use: the empty
// record): false, with the empty record, when a text does not fit.
bool proxy_options_fill(const CEProxy *proxy, ProxyOptions *out);
// A proxy choice of the update settings: own's "use" 1 takes own, 2 takes
// global (may be none), anything else the empty record.
bool proxy_options_select(const CEProxy *own, const CEProxy *global, ProxyOptions *out);
