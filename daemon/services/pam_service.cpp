// No PAM service file is generated yet, so there is none to remove.
#include "daemon/services/pam_service.h"

void pam_module_remove() {}
