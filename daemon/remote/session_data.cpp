// CSessionData: login state, role and the texts describing the user.
#include "daemon/remote/session_data.h"

#include <cstring>

#include "platform/charset.h"
#include "platform/str.h"
#include "platform/strformat.h"

// Keeps one connection's login as plain fields and moves it through numbered states. From state 0,
// ChangeState stores the name, asks LookUpAccess for a role, passes role and id to SetAccess,
// calls OnLoggedIn and then sets state 2. Describe builds display text from userKind, role,
// userName and alias. Those methods are virtual, so a derived class can supply the accounts;
// Clear, shared by constructor and destructor, is not.
CSessionData::CSessionData() : ownerId(0) {
  Clear();
  // Clear leaves alias alone, so a new object has to terminate it here before Describe tests
  // alias[0].
  alias[0] = 0;
}

CSessionData::~CSessionData() { Clear(); }

void CSessionData::Clear() {
  userKind = SESSION_USER_NONE;
  memset(userName, 0, sizeof userName);
  loginState = 0;
  role = SESSION_ROLE_NONE;
  accessId[0] = accessId[1] = 0;
  // explicit_bzero is not optimised away, as a memset on an object about to die could be.
  explicit_bzero(password, sizeof password);
}

void CSessionData::SetUserName(const char *name) {
  StrCopy(userName, sizeof userName, name ? name : "");
}

void CSessionData::SetAccess(int newRole, u32 idLow, u32 idHigh) {
  role = newRole;
  accessId[0] = idLow;
  accessId[1] = idHigh;
}

int CSessionData::LookUpAccess(const char *, u32 id[2]) {
  id[0] = id[1] = 0;
  return SESSION_ROLE_NONE;
}

bool CSessionData::ChangeState(const char *name, int, u8 newState) {
  if (loginState >= 3) {
    loginState = newState;
    return true;
  }
  // A refused request from state 0, such as a move to 1, still records the name.
  if (newState != 2 || loginState == 2) {
    if (loginState == 0) SetUserName(name);
    return false;
  }
  if (loginState == 1) {
    loginState = 2;
    return true;
  }
  SetUserName(name);
  u32 id[2];
  int found = LookUpAccess(name, id);
  if (found == SESSION_ROLE_NONE) return false;
  SetAccess(found, id[0], id[1]);
  // OnLoggedIn runs with the new name, role and id in place, but still sees the old alias,
  // userKind and login state.
  OnLoggedIn();
  alias[0] = 0;
  userKind = SESSION_USER_SERVER;
  loginState = 2;
  return true;
}

const char *CSessionData::GetPassword() { return password; }

void CSessionData::Describe(char *out, size_t size, bool nameOnly) {
  if (!out || size == 0) return;
  const char *label = "";
  const char *user = "";
  if (userKind == SESSION_USER_WINDOWS) {
    label = "Windows/Domain";
    user = userName;
  } else if (userKind == SESSION_USER_SERVER) {
    label = "Zal Server";
    user = role == SESSION_ROLE_OWN_NAME         ? userName
           : role == SESSION_ROLE_ADMINISTRATOR ? "Administrator"
           : role == SESSION_ROLE_READ_ONLY     ? "Read-Only"
                                                : "";
  }
  if (nameOnly) {
    StrPrintf(out, size, "%s", user);
  } else if (alias[0]) {
    // A nonempty alias takes the place of the role suffix, even for a Windows user with a
    // read-only role.
    StrPrintf(out, size, "<%s> user [%s as %s]", label, user, alias);
  } else if (userKind == SESSION_USER_WINDOWS &&
             (role == SESSION_ROLE_READ_ONLY || role == SESSION_ROLE_ADMINISTRATOR)) {
    StrPrintf(out, size, "<%s> user [%s as %s]", label, user,
              role == SESSION_ROLE_READ_ONLY ? "Read-Only" : "Administrator");
  } else {
    StrPrintf(out, size, "<%s> user [%s]", label, user);
  }
}

void CSessionData::OnLoggedIn() {}

void CSessionData::SetPassword(const char *text) {
  // Wiping all 256 bytes first leaves no tail of a longer old password behind a shorter new one.
  explicit_bzero(password, sizeof password);
  StrCopy(password, sizeof password, text ? text : "");
}

void CSessionData::SetPasswordWide(const wchar_t *text) {
  explicit_bzero(password, sizeof password);
  if (text) WcsToStr(text, password, sizeof password);
}

void CSessionData::CopyFrom(const CSessionData &other) {
  userKind = other.userKind;
  role = other.role;
  accessId[0] = other.accessId[0];
  accessId[1] = other.accessId[1];
  StrCopyN(userName, sizeof userName, other.userName, sizeof userName);
  StrCopy(alias, sizeof alias, other.alias);
}
