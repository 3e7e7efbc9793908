// Interim web control: no manager runs, so every URL is allowed.
#include "daemon/protect/web_control.h"

u32 webctl_decide(const char *, const void *, const char *, const char *, buffer *) { return 0; }
