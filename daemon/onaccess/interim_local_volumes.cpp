// Interim volume list: no volume is listed until the scanning layer reads
// them.
#include "daemon/onaccess/local_volumes.h"

void local_volumes_build() {}
void local_volumes_print() {}
void local_volumes_free() {}
