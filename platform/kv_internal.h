// Shared by the key=value file readers and writers.
#pragma once

#include "platform/variable.h"

// The text a variable is written as: decimal for numbers, "yes"/"no" for
// booleans, a string's text unchanged; none for other types or no value.
// Numbers are formatted into number.
const char *cfg_value_text(const variable *var, char number[32]);
