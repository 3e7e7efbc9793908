// Interim status record: nothing is kept yet.
#include "daemon/stats/reports.h"

void status_init(int) {}
void status_save() {}
