// The daemon's HTTP proxy settings: the snapshot of a proxy node, its
// accessors, and the proxy records of the update engine and the version
// check filled from snapshots.
#include "daemon/services/proxy_settings.h"

#include <cstring>

// Reads proxy settings out of a JSON snapshot and turns them into fixed-size records. Whether a
// snapshot is usable is decided once, when it is built; the address, port and credential accessors
// depend on that answer and give empty values otherwise. The fill functions clear the record first
// and then copy each text whole or clear it again, so a caller never sees a shortened address or
// password. proxy_info_fill() works on the shared snapshot and holds a reference while it copies.
CERefCounter<CEProxy> *ce_proxy_settings = nullptr;

namespace {

constexpr json_int_t kHighestPort = 0xFFFF;

// Each step checks for an object first, so a missing or mistyped node gives null instead of a
// failed lookup. The value returned is borrowed from the tree and must not be released.
json_t *at(json_t *node, const char *first, const char *second = nullptr) {
  json_t *value = json_is_object(node) ? json_object_get(node, first) : nullptr;
  if (second) value = json_is_object(value) ? json_object_get(value, second) : nullptr;
  return value;
}

const char *text_at(json_t *node, const char *first, const char *second) {
  const char *text = json_string_value(at(node, first, second));
  return text ? text : "";
}

json_t *credential(const CEProxy *proxy, const char *key) {
  // The credentials lie three levels down, one more than at() can walk, hence the nested call.
  return at(at(proxy->Value(), "server", "credentials"), key);
}

// A port outside 1 to 65535 is refused, never cut to its low bits.
bool usable(json_t *node) {
  json_t *use = at(node, "use");
  json_t *address = at(node, "server", "address");
  json_t *port = at(node, "server", "port");
  // Only mode 1 makes a node usable by itself; mode 2 has a meaning only in
  // proxy_options_select().
  if (!json_is_integer(use) || json_integer_value(use) != 1) return false;
  if (!json_is_string(address) || json_string_length(address) == 0) return false;
  if (!json_is_integer(port)) return false;
  const json_int_t number = json_integer_value(port);
  // The test is made on the full JSON integer: 65616 is refused here, whereas a cast to 16 bits
  // first would turn it into port 80.
  return number > 0 && number <= kHighestPort;
}

// Copies text whole into out, false when it does not fit.
bool copy_whole(char *out, size_t size, const char *text) {
  const size_t length = strlen(text);
  // One byte is kept for the terminator, so a field of 64 bytes takes at most 63 characters.
  if (length >= size) return false;
  memcpy(out, text, length + 1);
  return true;
}

}  // namespace

// The base class is built before use_, so Value() can already be read here.
CEProxy::CEProxy(const char *path) : CEJsonPathObserver(path), use_(usable(Value())) {}

CEProxy::CEProxy(json_t *node) : CEJsonPathObserver(node), use_(usable(Value())) {}

bool proxy_settings_use(const CEProxy *proxy) { return proxy && proxy->use(); }

const char *proxy_settings_address(const CEProxy *proxy) {
  return proxy_settings_use(proxy) ? text_at(proxy->Value(), "server", "address") : "";
}

u16 proxy_settings_port(const CEProxy *proxy) {
  if (!proxy_settings_use(proxy)) return 0;
  // The cast loses nothing, since a usable snapshot has a port from 1 to 65535.
  return static_cast<u16>(json_integer_value(at(proxy->Value(), "server", "port")));
}

const char *proxy_settings_username(const CEProxy *proxy) {
  if (!proxy_settings_use(proxy)) return "";
  const char *text = json_string_value(credential(proxy, "username"));
  return text ? text : "";
}

const char *proxy_settings_password(const CEProxy *proxy) {
  if (!proxy_settings_use(proxy)) return "";
  const char *text = json_string_value(credential(proxy, "password"));
  return text ? text : "";
}

// Gives the raw mode even when the address or port is unusable, because a node that points to the
// global settings with 2 need not have either.
int proxy_settings_use_mode(const CEProxy *proxy) {
  if (!proxy) return 0;
  json_t *use = at(proxy->Value(), "use");
  return json_is_integer(use) ? static_cast<int>(json_integer_value(use)) : 0;
}

bool proxy_options_fill(const CEProxy *proxy, ProxyOptions *out) {
  // True covers the case of no proxy as well, with a cleared record; false is kept for a text that
  // does not fit.
  if (!out) return true;
  explicit_bzero(out, sizeof *out);
  if (!proxy_settings_use(proxy)) return true;
  out->port = proxy_settings_port(proxy);
  if (copy_whole(out->address, sizeof out->address, proxy_settings_address(proxy)) &&
      copy_whole(out->username, sizeof out->username, proxy_settings_username(proxy)) &&
      copy_whole(out->password, sizeof out->password, proxy_settings_password(proxy)))
    return true;
  // Clears the fields copied before the one that did not fit, such as an address and user name
  // without their password.
  explicit_bzero(out, sizeof *out);
  return false;
}

// A node's own mode picks the source: 1 its own values, 2 the global ones, anything else no proxy.
// There is no fallback, so mode 1 with an unusable port gives a cleared record even when the
// global proxy is usable.
bool proxy_options_select(const CEProxy *own, const CEProxy *global, ProxyOptions *out) {
  switch (proxy_settings_use_mode(own)) {
    case 1:
      return proxy_options_fill(own, out);
    case 2:
      return proxy_options_fill(global, out);
    default:
      return proxy_options_fill(nullptr, out);
  }
}

void proxy_info_fill_from(const CEProxy *proxy, ProxyInfo *out) {
  if (!out) return;
  explicit_bzero(out, sizeof *out);
  if (!proxy_settings_use(proxy)) return;
  out->use = 1;
  out->port = proxy_settings_port(proxy);
  if (copy_whole(out->address, sizeof out->address, proxy_settings_address(proxy)) &&
      copy_whole(out->username, sizeof out->username, proxy_settings_username(proxy)) &&
      copy_whole(out->password, sizeof out->password, proxy_settings_password(proxy)))
    return;
  // There is no result to return here, so a text that is too long looks the same as no proxy: use
  // goes back to 0.
  explicit_bzero(out, sizeof *out);
}

void proxy_info_fill(ProxyInfo *out) {
  CEProxy *proxy = ce_proxy_settings ? ce_proxy_settings->Get() : nullptr;
  proxy_info_fill_from(proxy, out);
  // The record holds copies of the texts, so the reference can be given up once it is filled.
  if (proxy) proxy->Unref();
}
