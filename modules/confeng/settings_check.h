// Whether a settings tree may be stored as it will be after a write: every
// value that a program reads is there with its type and range. Where a
// settings type describes a value, the type decides (within the width the
// programs hold it in); elsewhere the kind of its value in the defaults
// document is its type (an integer within an int, a text, a boolean, an
// array, an object holding what the default holds). A scheduler task must
// also have a schedule the scheduler can build, and every value the bounds
// table (schema/settings_bounds.h) has a row for must lie within it. The
// daemon's run-time state ("runtime") may lack members, except the parts
// the daemon reads back whole. A whole tree written keeps top-level keys
// that are not empty and hold no '.'. Members that neither describes may
// stay, so an older or newer appliance's settings still load. Whatever
// describes them, the written values and every object a written path adds
// to keep the tree's shape, and the whole its values and size
// (kSettingsShapeMax, schema/settings_bounds.h), so that the store, both
// exports and the programs' reads carry what was taken.
#pragma once

#include <jansson.h>

#include <string>
#include <vector>

// Checks tree after values were written at the paths in written ("" the
// whole tree): each written value, then the whole -> "" when it may be
// stored, else the reason, which starts with the first offending path. A
// fault of the whole that lies away from every written path was there
// before the write and does not refuse it.
std::string settings_check(json_t *tree, const std::vector<std::string> &written);
std::string settings_check(json_t *tree, const std::string &written);

// text with every control byte and '|' (which starts a translated text)
// replaced by '?', for a reason that names keys of an outside document.
std::string settings_printable(std::string text);
