// The update client's clock.
#include <ctime>

#include "update/client/update_random.h"

i64 upd_time_now() { return static_cast<i64>(time(nullptr)); }
