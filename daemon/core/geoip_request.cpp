// The GEOIP request: one lookup per buffer size, doubling the buffer while
// the service's code does not fit.
#include "daemon/core/geoip_request.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>

#include "daemon/cloud/iploc/ip_location.h"
#include "daemon/core/daemon_con.h"
#include "daemon/services/proxy_settings.h"
#include "daemon/settings/json_path.h"
#include "ipc/ipc_catalogue.h"
#include "platform/event_log_args.h"
#include "platform/str.h"

namespace {

constexpr u32 kRefusedEvent = 0x1510007B;
constexpr char kRequestName[] = "GEOIP";
constexpr u32 kFirstCodeSize = 8;
constexpr u32 kLargestCodeSize = 1023;
constexpr u32 kTextOffset = 28;
constexpr json_int_t kLargestPort = 65535;

// The proxy of the current settings copied into server -> false when a
// proxy is in use but its settings give no usable port.
bool proxy_fill(ip_location_server *server) {
  if (!ce_proxy_settings) return true;
  CEProxy *proxy = ce_proxy_settings->Get();
  bool usable = true;
  if (proxy && proxy_settings_use(proxy)) {
    json_t *port = json_path_get(proxy->Value(), "server.port");
    usable = json_is_integer(port) && json_integer_value(port) > 0 &&
             json_integer_value(port) <= kLargestPort;
    if (usable) {
      StrCopy(server->proxy_host, sizeof server->proxy_host, proxy_settings_address(proxy));
      server->proxy_port = static_cast<u32>(json_integer_value(port));
      StrCopy(server->proxy_user, sizeof server->proxy_user, proxy_settings_username(proxy));
      StrCopy(server->proxy_password, sizeof server->proxy_password,
              proxy_settings_password(proxy));
    }
  }
  if (proxy) proxy->Unref();
  return usable;
}

// The country code (malloc'd), or none when the lookup failed.
char *country_code(const ip_location_server *server) {
  char *code = nullptr;
  for (u32 size = kFirstCodeSize; size <= kLargestCodeSize; size *= 2) {
    char *bigger = static_cast<char *>(realloc(code, size));
    if (!bigger) break;
    code = bigger;
    const int result = geoip_lookup(server, code, size);
    if (result == IPLOC_OK) return code;
    if (result != IPLOC_TOO_SMALL) break;
  }
  free(code);
  return nullptr;
}

}  // namespace

GeoipLookup geoip_lookup = locate_ip_country;

void geoip_request_handle(DaemonCon *con, const IpcMessageHeader *msg) {
  char *code = nullptr;
  if (msg->size >= IPC_HEADER_SIZE) {
    ip_location_server server;
    memset(&server, 0, sizeof server);
    if (proxy_fill(&server)) code = country_code(&server);
    explicit_bzero(server.proxy_password, sizeof server.proxy_password);
  }
  if (!code) {
    const EventLogArg reason("Reason", kRequestName);
    daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
    return;
  }
  u32 header[7] = {kTextOffset, IPC_MSG_GEOIP, msg->sender_value, 0, 0, 0, kTextOffset};
  daemon_send_string(con, IPC_MSG_GEOIP, msg->sender_value, header, code);
  free(code);
}
