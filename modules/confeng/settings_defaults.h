// The defaults document of the install: the value of every settings path a
// program reads at start-up. It holds no key or password.
#pragma once

#include <jansson.h>

#include <string>

// A new tree of the defaults, or none when memory is short.
json_t *settings_defaults();

// Adds to value, to be stored at path, a copy of each plain member (not an
// object) that the defaults hold there and value lacks, in each object of
// value the defaults have too: settings of an earlier build lack the
// members added since. Subtrees are added only where the defaults gained
// them after settings were first stored (the on-access profile).
void settings_fill_plain_members(json_t *value, const std::string &path);
