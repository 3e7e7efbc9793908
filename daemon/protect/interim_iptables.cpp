// Interim packet-filter toolkit: no tool is run, so no table can be read
// and nothing is changed.
#include "daemon/protect/iptables.h"

int iptables_create_chain(const char *, const char *) { return 255; }
int iptables_find_rule(const char *, bool (*)(const iptables_rule *, void *), void *) {
  return -1;
}
int iptables_restore_rules(const buffer *, const char *) { return 255; }
int iptables_replace_chain(const buffer *, const char *, const char *) { return 255; }
int iptables_delete_chain(const char *, const char *) { return 255; }
