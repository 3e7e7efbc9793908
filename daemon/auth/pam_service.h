// The daemon's generated PAM service.
#pragma once

// Deletes the generated PAM service file when there is one.
void pam_module_remove();
