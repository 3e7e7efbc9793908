// The XML form of the settings tree, written by the export and read back
// by the import: each value is an element named after its JSON type
// (object, array, string, integer, real, true, false, null); members of an
// object carry their key in "name". Strings holding control characters or
// the non-characters U+FFFE and U+FFFF, which XML cannot carry, are written
// in base64 (encoding="base64"), and so are such keys (name-encoding="base64"),
// so that every tree's document reads back into an equal tree.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <string>

// The document of tree (an object).
std::string settings_to_xml(json_t *tree);
// The tree of an exported document, or none when text is not one.
json_t *settings_from_xml(const char *text, size_t length);
