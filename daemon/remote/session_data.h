// CSessionData: who is logged in on one serving-side connection, with
// which role, and the owner key of its data sessions.
#pragma once

#include <cstddef>

#include "platform/types.h"

enum : u8 {
  SESSION_USER_NONE = 0,
  SESSION_USER_WINDOWS = 1,
  SESSION_USER_SERVER = 2,
};

enum : int {
  SESSION_ROLE_NONE = 0,
  SESSION_ROLE_ADMINISTRATOR = -1,
  SESSION_ROLE_READ_ONLY = 1,
  SESSION_ROLE_OWN_NAME = 2,
};

class CSessionData {
 public:
  CSessionData();
  // Wipes the password.
  virtual ~CSessionData();
  CSessionData(const CSessionData &) = delete;
  CSessionData &operator=(const CSessionData &) = delete;

  virtual void SetUserName(const char *name);
  virtual void SetAccess(int role, u32 idLow, u32 idHigh);
  // The role of an account (SESSION_ROLE_NONE: no access) and its id.
  // The base class knows no account and denies every name.
  virtual int LookUpAccess(const char *name, u32 id[2]);
  // Moves the login state; a change to state 2 from state 0 logs name in
  // with the role LookUpAccess gives and fails when it gives none.
  virtual bool ChangeState(const char *name, int ignored, u8 newState);
  virtual const char *GetPassword();
  // "<label> user [user text]" and its variants, cut at size.
  virtual void Describe(char *out, size_t size, bool nameOnly);
  virtual void OnLoggedIn();

  // Keeps ownerId and alias; wipes the password.
  void Clear();
  void SetPassword(const char *password);
  void SetPasswordWide(const wchar_t *password);
  // Everything but the password, the login state and the owner.
  void CopyFrom(const CSessionData &other);

  char userName[512];
  char password[256];
  u8 userKind;
  u8 loginState;
  u32 ownerId;
  int role;
  u32 accessId[2];  // low word first
  char alias[101];
};
