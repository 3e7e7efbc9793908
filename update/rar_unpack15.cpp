// The RAR 1.5 method (not read yet: such entries fail their check).
#include "update/rar_internal.h"

void rar_unpack15(com_data *, bool) {}
