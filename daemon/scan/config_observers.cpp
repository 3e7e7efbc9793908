// The scanning layer's exclusions observer, as the registry creates it.
#include "daemon/scan/config_observers.h"

#include "daemon/scan/exclusions.h"

void ce_excludes_attach() { excludes_observer_create(); }
void ce_excludes_release() { excludes_observer_destroy(); }
