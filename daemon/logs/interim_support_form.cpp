// Interim support-form upload: no form is sent yet; waiting forms stay.
#include "daemon/logs/support_form.h"

void send_suppform() {}
