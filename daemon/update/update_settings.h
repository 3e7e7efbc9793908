// The update settings ("daemon.settings.update") and the protection
// status's change flag.
#pragma once

#include <jansson.h>

#include <atomic>
#include <string>

#include "daemon/config/ce_observer.h"
#include "daemon/services/proxy_settings.h"

// The update settings snapshot: the alert ages of outdated detection data,
// the server type, the update server and the fail-safe server with their
// credentials and proxy choices. Credentials follow the servers: an
// automatic (or empty) server takes the account's update credentials from
// the status record; a fail-safe server of its own keeps its own; without
// one it gets the account's credentials behind an explicit main server and
// nothing behind an automatic one. Each value is read as its settings type
// has it (the automatic flag a boolean, the ages and the server type
// integers within their range); one that is missing or does not read so
// takes the settings defaults' value: automatic alert, 7 days, server type
// 0, the automatic server, no credentials and no fail-safe server.
// Credentials are wiped when the snapshot goes.
class CEUpdate : public CEJsonPathObserver {
 public:
  explicit CEUpdate(const char *path);
  explicit CEUpdate(json_t *value);

  int max_vdb_age_auto() const { return max_vdb_age_auto_; }
  int max_vdb_age() const { return max_vdb_age_; }
  int server_type() const { return server_type_; }
  const std::string &server_url() const { return server_url_; }
  const std::string &user() const { return user_; }
  const std::string &password() const { return password_; }
  const CEProxy *server_proxy() const { return server_proxy_; }
  const std::string &failsafe_url() const { return failsafe_url_; }
  const std::string &failsafe_user() const { return failsafe_user_; }
  const std::string &failsafe_password() const { return failsafe_password_; }
  const CEProxy *failsafe_proxy() const { return failsafe_proxy_; }

 protected:
  ~CEUpdate() override;

 private:
  void Read();

  int max_vdb_age_auto_ = 0;
  int max_vdb_age_ = 0;
  int server_type_ = 0;
  std::string server_url_, user_, password_;
  std::string failsafe_url_, failsafe_user_, failsafe_password_;
  CEProxy *server_proxy_ = nullptr;
  CEProxy *failsafe_proxy_ = nullptr;
};

// The change handler: hands the update engine its configuration again, and
// a changed server type (not the first snapshot) makes the daemon send
// itself request 5 with the interval override.
int update_settings_changed(void *user, CEUpdate *now, CEUpdate *before);

// The observer; none while not attached.
extern CERefCounter<CEUpdate> *ce_update_settings;

// Marks the protection status as changed for the guests' status timer,
// which clears the flag when it acts on it.
void status_change_mark();
extern std::atomic<bool> protection_status_changed;
