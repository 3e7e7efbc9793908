// For tests above the privileges: while an instance lives, the privileges
// observer exists with the default settings (root privileged, nobody else),
// over the in-memory configuration engine. A test that set up that engine
// and the process RPC object first keeps them; otherwise the instance makes
// and ends its own.
#pragma once

class RootOnlyPrivileges {
 public:
  RootOnlyPrivileges();
  ~RootOnlyPrivileges();
  RootOnlyPrivileges(const RootOnlyPrivileges &) = delete;
  RootOnlyPrivileges &operator=(const RootOnlyPrivileges &) = delete;

 private:
  bool own_engine_ = false;
};
