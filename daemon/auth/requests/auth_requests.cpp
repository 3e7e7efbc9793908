// Log-in through PAM with a lock-out of repeated guessing, and log-out.
#include "daemon/auth/requests/auth_requests.h"

#include <cstring>
#include <string>

#include "daemon/auth/auth_lockout.h"
#include "daemon/auth/pam_authenticate.h"
#include "daemon/auth/privileges.h"
#include "daemon/core/daemon_con.h"
#include "platform/event_log_args.h"
#include "platform/proc/account_lookup.h"

namespace {

constexpr u32 kRefusal = 84;
constexpr u32 kMinSize = 32;
constexpr u32 kShortMessageEvent = 0x1510007B;
// Longer texts are no account's name; they are refused before PAM and
// never kept by the lock-out.
constexpr size_t kMaxUserName = 256;

void refuse(DaemonCon *con, u32 handle) {
  u32 header[6] = {24, kRefusal, handle, 0, 0, 0};
  daemon_send_string(con, kRefusal, handle, header, nullptr);
}

// Whether the check succeeded and the user is privileged; the lock-out
// sees every check that reached PAM.
bool authenticate(DaemonCon *con, const char *user, const char *password) {
  if (!user || !*user || strlen(user) > kMaxUserName || !password || !*password) return false;
  const uid_t peer = con->Identity().uid;
  AuthLockout &lockout = auth_lockout();
  if (lockout.Locked(peer, user, AuthLockout::Clock::now())) return false;
  if (pam_authenticate_user(user, password) != 0) {
    lockout.Failed(peer, user, AuthLockout::Clock::now());
    return false;
  }
  lockout.Succeeded(peer, user);
  int not_found = 0;
  const uid_t uid = user_uid_by_name(user, &not_found);
  if (not_found || !(privileges_check_user(uid, con->IsGui() ? 1 : 0) & 1)) return false;
  con->SetAuthenticatedUser(true, uid);
  return true;
}

}  // namespace

void auth_user_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kMinSize) {
    EventLogArg reason("Reason", "AUTHUSER");
    daemon_reply_error(con, msg, kShortMessageEvent, &reason, nullptr);
    return;
  }
  const char *user = ipc_msg_get_string(msg, ipc_msg_word(msg, 6));
  const char *password = ipc_msg_get_string(msg, ipc_msg_word(msg, 7));
  const bool ok = authenticate(con, user, password);
  // The message is the request's own heap block: the password leaves no
  // copy behind.
  if (password) explicit_bzero(const_cast<char *>(password), strlen(password));
  if (ok)
    con->SendAccessLevel(msg->sender_value);
  else
    refuse(con, msg->sender_value);
}

void auth_user_logout(DaemonCon *con, const IpcMessageHeader *msg) {
  con->SetAuthenticatedUser(false, static_cast<uid_t>(-1));
  con->SendAccessLevel(msg->sender_value);
}
