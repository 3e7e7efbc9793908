// Interim support-form upload: no form is sent yet; waiting forms stay.
#include "daemon/stats/support_form.h"

void send_suppform() {}
