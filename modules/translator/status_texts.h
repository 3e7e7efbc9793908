// The texts of the protection-status items that the status command, the
// console's alert lines and the management agent's product status show.
#pragma once

#include <stdint.h>

// The English text of a status item's message number, or none.
const char *status_item_text(uint32_t id);
