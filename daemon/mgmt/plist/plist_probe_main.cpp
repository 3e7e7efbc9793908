// Reads a property list on standard input and writes it as XML (without
// DOCTYPE) or JSON, for the cross-checks against another implementation.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "xml") != 0 && strcmp(argv[1], "json") != 0)) {
    fprintf(stderr, "usage: %s xml|json < document\n", argv[0]);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    PListNode value = PListParser::parse(input);
    std::cout << (strcmp(argv[1], "xml") == 0 ? plist_to_xml(value, false) : plist_to_json(value));
  } catch (const std::exception &e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (const char *text) {
    fprintf(stderr, "%s\n", text);
    return 1;
  }
  return 0;
}
