// The update settings snapshot ("daemon.settings.update"): servers,
// credentials, proxy choices and the alert ages, and the self-request a
// change of the server type makes.
#include "daemon/update/update_settings.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/services/config_observers.h"
#include "daemon/settings/json_member.h"
#include "daemon/stats/status_record.h"
#include "daemon/update/update_engine_config.h"
#include "ipc/ipc_catalogue.h"

// Turns the update settings JSON into a snapshot whose values are fixed at construction, and
// passes changes on to the update engine. Small helpers replace a missing or mistyped member by
// its default, so even an empty object gives a complete snapshot. The main server is settled
// before the fail-safe one, whose credentials depend on it. On a change the handler first applies
// the engine configuration and then, if the server type differs, has the daemon send itself an
// update request.
CERefCounter<CEUpdate> *ce_update_settings = nullptr;

namespace {

constexpr int kCredentialBytes = 64;

// What a member that is missing or does not read as its type stands for:
// the value the settings defaults give it.
constexpr i32 kDefaultMaxVdbAgeAuto = 1;
constexpr i32 kDefaultMaxVdbAge = 7;  // days
constexpr i32 kDefaultServerType = 0;
constexpr const char *kAutomaticServer = "AUTOSELECT";

// The object at a dotted path below node, or none.
json_t *at(json_t *node, const char *path) {
  json_t *value = node;
  std::string rest = path;
  // For "server.proxy" this looks up "server", then "proxy" inside it. A missing step or a value
  // that is no object turns value null and ends the walk, so a null node is fine too. The result
  // is a borrowed reference that the caller must not release.
  while (value) {
    const size_t dot = rest.find('.');
    value = json_is_object(value) ? json_object_get(value, rest.substr(0, dot).c_str()) : nullptr;
    if (dot == std::string::npos) break;
    rest = rest.substr(dot + 1);
  }
  return value;
}

// Returns a copy, so the text does not depend on the JSON staying alive.
std::string text(json_t *object, const char *key, const char *fallback = "") {
  const char *value = fallback;
  json_member_text(object, key, &value);
  return value;
}

i32 flag(json_t *object, const char *key, i32 fallback) {
  i32 value = fallback;
  // The result of the read decides, so whatever a failed read leaves in value is not used.
  return json_member_flag(object, key, &value) ? value : fallback;
}

// An integer member of its settings type's range that also fits the int it
// is kept in.
i32 number(json_t *object, const char *key, i64 low, i64 high, i32 fallback) {
  i32 value = fallback;
  // Out of range means the fallback, not the nearest bound: for an age with the range 0 to
  // INT32_MAX, both -1 and 2147483648 give 7.
  return json_member_i32(object, key, &value, low, high) ? value : fallback;
}

// An explicit server: neither empty nor automatic.
bool explicit_server(const std::string &url) {
  return !url.empty() && strcasecmp(url.c_str(), "AUTOSELECT") != 0;
}

void account_credentials(std::string *user, std::string *password) {
  char account_user[kCredentialBytes] = "", account_password[kCredentialBytes] = "";
  status_get_update_credentials(account_user, sizeof account_user, account_password,
                                sizeof account_password);
  *user = account_user;
  *password = account_password;
  // A compiler may drop a plain memset on a buffer that is not read again; explicit_bzero stays.
  // The copy in the string is wiped by the snapshot's destructor.
  explicit_bzero(account_password, sizeof account_password);
}

CEProxy *proxy_of(json_t *node, const char *path) {
  json_t *value = at(node, path);
  // The snapshot owns this reference and gives it back in its destructor.
  return value ? new CEProxy(value) : nullptr;
}

void wipe(std::string *secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
}

}  // namespace

CEUpdate::CEUpdate(const char *path) : CEJsonPathObserver(path) { Read(); }

CEUpdate::CEUpdate(json_t *value) : CEJsonPathObserver(value) { Read(); }

// Meant to run once, from a constructor: the proxy pointers are assigned without releasing earlier
// ones, so a second call would leak them.
void CEUpdate::Read() {
  json_t *root = Value();
  json_t *alert = at(root, "out_virus_signature_db_alert");
  max_vdb_age_auto_ = flag(alert, "max_vdb_age_auto", kDefaultMaxVdbAgeAuto);
  max_vdb_age_ = number(alert, "max_vdb_age", 0, INT32_MAX, kDefaultMaxVdbAge);
  server_type_ = number(root, "server_type", INT32_MIN, INT32_MAX, kDefaultServerType);
  json_t *server = at(root, "server");
  server_url_ = text(server, "url", kAutomaticServer);
  // Credentials written beside an automatic or empty server are ignored, even when the settings
  // hold some.
  if (explicit_server(server_url_)) {
    json_t *credentials = at(server, "credentials");
    user_ = text(credentials, "username");
    password_ = text(credentials, "password");
  } else {
    account_credentials(&user_, &password_);
  }
  server_proxy_ = proxy_of(root, "server.proxy");
  json_t *failsafe = at(root, "failsafe_server");
  failsafe_url_ = text(failsafe, "url");
  if (explicit_server(failsafe_url_)) {
    json_t *credentials = at(failsafe, "credentials");
    failsafe_user_ = text(credentials, "username");
    failsafe_password_ = text(credentials, "password");
  } else if (explicit_server(server_url_)) {
    account_credentials(&failsafe_user_, &failsafe_password_);
  } else {
    // With both servers "AUTOSELECT" the fail-safe would only repeat the main one, so its URL is
    // emptied. Its user and password are still empty from construction.
    failsafe_url_.clear();
  }
  failsafe_proxy_ = proxy_of(root, "failsafe_server.proxy");
}

CEUpdate::~CEUpdate() {
  wipe(&password_);
  wipe(&failsafe_password_);
  if (server_proxy_) server_proxy_->Unref();
  if (failsafe_proxy_) failsafe_proxy_->Unref();
}

int update_settings_changed(void *, CEUpdate *now, CEUpdate *before) {
  CEMirror *mirror = ce_mirror_settings ? ce_mirror_settings->Get() : nullptr;
  CEProxy *proxy = ce_proxy_settings ? ce_proxy_settings->Get() : nullptr;
  // Either of the other two settings can be null here, when its observer is not attached. The
  // references taken above are held until the call returns.
  update_engine_config_apply(now, mirror, proxy);
  if (mirror) mirror->Unref();
  if (proxy) proxy->Unref();
  // A new URL or new credentials alone send nothing. before is null for the first snapshot, and
  // without daemon_self there is no connection to send through.
  if (before && now && before->server_type() != now->server_type() && daemon_self)
    ipc_send_update_request(daemon_self, CLIENT_ID_DAEMON, "daemon", 0, nullptr, 0, 1);
  return 0;
}

void ce_update_attach() {
  ce_observer_attach(&ce_update_settings, "daemon.settings.update", update_settings_changed);
}

void ce_update_release() { ce_observer_release(&ce_update_settings); }
