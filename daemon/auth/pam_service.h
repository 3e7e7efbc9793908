// The PAM service the daemon authenticates with: the observer of
// "daemon.settings.security.pam", the service file "trov" it may generate
// from the default service's file, and that file's removal.
#pragma once

#include "ipc/refobj.h"

// The service in force; immutable once stored.
class RefPam : public RefObj {
 public:
  // service may be none (no usable service); it is copied.
  explicit RefPam(const char *service);
  const char *Service() const { return service_; }

 private:
  ~RefPam() override;
  char *service_;
};

// The service in force with one reference for the caller, or none before
// the settings were first applied.
RefPam *pam_service_get();

// The folder of PAM service files, "/etc/pam.d" unless a test moved it;
// dir is kept, not copied.
const char *pam_service_directory();
void pam_service_directory_set(const char *dir);

// Deletes the generated PAM service file when there is one.
void pam_module_remove();
