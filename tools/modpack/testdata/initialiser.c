// An image with a constructor, which the host would never run: the packer
// must refuse it.
#include "modules/loader/companion.h"

static volatile uint32_t started;  // volatile: the compiler may not run the constructor itself

__attribute__((constructor)) static void start(void) { started = 1; }

uint32_t MODULE_ABI loader_main(uint32_t reason) { return reason + started; }
