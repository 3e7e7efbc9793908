// The defaults document of the install: the value of every settings path a
// program reads at start-up. It holds no key or password.
#pragma once

#include <jansson.h>

// A new tree of the defaults, or none when memory is short.
json_t *settings_defaults();
