// No PAM service file is generated yet, so there is none to remove.
#include "daemon/auth/pam_service.h"

void pam_module_remove() {}
