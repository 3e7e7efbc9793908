// Interim server choice: no default servers are known.
#include "update/client/update_servers.h"

bool upd_autoselect_has_servers(const UpdateOptions *) { return false; }
