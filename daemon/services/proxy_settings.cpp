// Proxy settings before their observer exists: no proxy is used, so every
// outgoing connection goes direct and no credential is ever handed out.
#include "daemon/services/proxy_settings.h"

#include <cstring>

CERefCounter<CEProxy> *ce_proxy_settings = nullptr;

bool proxy_settings_use(const CEProxy *) { return false; }
const char *proxy_settings_address(const CEProxy *) { return ""; }
u16 proxy_settings_port(const CEProxy *) { return 0; }
const char *proxy_settings_username(const CEProxy *) { return ""; }
const char *proxy_settings_password(const CEProxy *) { return ""; }
int proxy_settings_use_mode(const CEProxy *) { return 0; }

void proxy_info_fill(ProxyInfo *out) {
  if (out) memset(out, 0, sizeof *out);
}
