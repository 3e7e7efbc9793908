// The packet-filter toolkit: reads a table with iptables-save and changes
// it in single iptables-restore batches or single iptables calls, each run
// through sudo. Results are the tool runner's status (0 success) unless
// said otherwise.
#pragma once

#include "platform/buffer.h"

// One rule line of an iptables-save listing.
struct iptables_rule {
  char *chain;   // after "-A" or "-I"; none without
  char *target;  // after "-j"; none without
  char *text;    // the whole line
  iptables_rule *next;
};

// 1 when table already holds chain (nothing is run), else the status of
// creating it.
int iptables_create_chain(const char *chain, const char *table);
// 1 when pred holds for a rule of table, 0 for none, -1 when the table
// cannot be read.
int iptables_find_rule(const char *table, bool (*pred)(const iptables_rule *rule, void *arg),
                       void *arg);
// Applies the rule lines (each ending in a newline) to table, leaving the
// chains they do not name as they are.
int iptables_restore_rules(const buffer *rules, const char *table);
// Replaces every rule of chain by rules in one batch; 255 when the table or
// the chain is not there.
int iptables_replace_chain(const buffer *rules, const char *chain, const char *table);
// Removes the table's jumps to chain, flushes it and deletes it; 255 when
// the table or the chain is not there.
int iptables_delete_chain(const char *chain, const char *table);
