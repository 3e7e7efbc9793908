// Whether a settings tree may be stored: every value that the settings
// types describe has its type and range, and a whole document (path "")
// lacks nothing that the defaults document holds (what the programs read).
// A value written at a path may leave plain members out, as the writers of
// parts of a subtree do, but never a subtree that the defaults hold inside
// the subtrees the programs read whole, nor the way to one of those.
// Members that neither describes may stay, so an older or newer appliance's
// settings still load.
#pragma once

#include <jansson.h>

#include <string>

// Checks the value at path in tree ("" the whole tree) -> "" when it may be
// stored, else the reason, which starts with the first offending path.
std::string settings_check(json_t *tree, const std::string &path);

// text with every control byte and '|' (which starts a translated text)
// replaced by '?', for a reason that names keys of an outside document.
std::string settings_printable(std::string text);
