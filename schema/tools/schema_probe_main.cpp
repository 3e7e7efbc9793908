// schema_probe: command-line access to the settings type registry.
//   schema_probe lookup ID OP   prints the registered function's name or null
//   schema_probe get-set ID     round-trips the JSON on standard input
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "schema/tools/probe.h"

namespace {

int usage() {
  std::fputs("usage: schema_probe lookup ID OP\n       schema_probe get-set ID < JSON\n", stderr);
  return PROBE_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
  int id = 0;
  if (argc == 4 && std::strcmp(argv[1], "lookup") == 0 && probe_parse_id(argv[2], &id)) {
    std::printf("%s\n", probe_lookup_name(id, argv[3]));
    return PROBE_OK;
  }
  if (argc == 3 && std::strcmp(argv[1], "get-set") == 0 && probe_parse_id(argv[2], &id)) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::string output;
    const ProbeStatus status = probe_get_set(id, input, &output);
    if (status == PROBE_OK) {
      std::printf("%s\n", output.c_str());
    } else if (status == PROBE_BAD_INPUT) {
      std::fprintf(stderr, "schema_probe: cannot read the JSON input: %s\n", output.c_str());
    }
    return status;
  }
  return usage();
}
