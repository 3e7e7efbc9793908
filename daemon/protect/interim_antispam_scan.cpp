// Interim antispam pass: no mail is scored, logged or annotated.
#include "daemon/protect/antispam_scan.h"

void antispam_scan(const char *, buffer *) {}
