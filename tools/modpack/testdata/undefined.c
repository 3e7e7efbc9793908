// An image that calls a function nothing defines: the packer must refuse it.
#include "modules/loader/companion.h"

extern uint32_t host_function(uint32_t value);

uint32_t MODULE_ABI loader_main(uint32_t reason) { return host_function(reason); }
