// The commands of schema_probe, kept apart from its main for reuse.
#pragma once

#include <string>

enum ProbeStatus : int {
  PROBE_OK = 0,
  PROBE_GET_FAILED = 1,
  PROBE_SET_FAILED = 2,
  PROBE_NO_ROW = 3,
  PROBE_BAD_INPUT = 4,
  PROBE_FREE_FAILED = 5,
  PROBE_USAGE = 64,
};

// Reads a type id as a caller may hand it over: a decimal number from
// -2147483648 to 4294967295, returned as the int that carries its bits.
bool probe_parse_id(const char *text, int *id);

// The name of the function that the registry gives for (id, op), or "null".
const char *probe_lookup_name(int id, const char *op);

// Decodes `input` with the type's "get" into a zeroed structure, encodes it
// again with "set" into `output` (compact JSON) and releases the structure.
// On PROBE_BAD_INPUT `output` holds the parser's message.
ProbeStatus probe_get_set(int id, const std::string &input, std::string *output);
