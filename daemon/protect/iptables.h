// The packet-filter toolkit: reads a table with iptables-save and changes
// it in single iptables-restore batches or single iptables calls, each run
// through sudo in a pseudo-terminal on the caller's thread. Results are the
// tool runner's status (0 success) unless said otherwise. No state is kept
// between calls: every operation reads the table afresh.
//
// Table and chain names must match ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,27}$;
// otherwise nothing runs, the result is 255 (-1 for iptables_find_rule)
// and event 0x15100082 (a table) or 0x15100081 (a chain) is written.
#pragma once

#include "platform/buffer.h"

// The proxy agent's redirection chain in table "nat".
constexpr char zorv_PROXY_OUTPUT[] = "zorv_PROXY_OUTPUT";

enum : unsigned {
  IPTABLES_EV_NO_CHAIN = 0x15100081,  // "Chain", "Table"
  IPTABLES_EV_NO_TABLE = 0x15100082,  // "Table"
};

// One rule line of an iptables-save listing.
struct iptables_rule {
  char *chain;   // after "-A" or "-I"; none without
  char *target;  // after "-j"; none without
  char *text;    // the whole line
  iptables_rule *next;
};

// One chain line (":name policy [packets:bytes]").
struct iptables_chain {
  char *name;
  char *policy;  // "-" for a user chain; "" when the line has none
  long packets;  // 0 when absent or too large for a long
  long bytes;
  iptables_chain *next;
};

// One table ("*name") with its chains and rules in text order.
struct iptables_table {
  const char *name;  // points into the parsed text, not owned
  iptables_chain *chains;
  iptables_rule *rules;
  iptables_table *next;
};

struct iptables_listing {
  iptables_table *tables;
};

// 1 when table already holds chain (nothing is run), else the status of
// creating it.
int iptables_create_chain(const char *chain, const char *table);
// 1 when pred holds for a rule of table, 0 for none, -1 when the table
// cannot be read (event 0x15100082).
int iptables_find_rule(const char *table, bool (*pred)(const iptables_rule *rule, void *arg),
                       void *arg);
// Applies the rule lines (each ending in a newline) to table, leaving the
// chains they do not name as they are.
int iptables_restore_rules(const buffer *rules, const char *table);
// Replaces every rule of chain by rules in one batch; 255 when the table or
// the chain is not there.
int iptables_replace_chain(const buffer *rules, const char *chain, const char *table);
// Removes the table's jumps to chain, flushes it in the same batch and then
// deletes it; 255 when the table or the chain is not there. When the batch
// fails its status is returned and the chain stays.
int iptables_delete_chain(const char *chain, const char *table);
int iptables_flush_chain(const char *chain, const char *table);

// Runs iptables-save for table into *out (created when the tool printed
// nothing) and parses it; NULL when the tool failed. The caller frees the
// listing first, then *out.
iptables_listing *iptables_save_table(const char *table, buffer **out);

// Parses captured iptables-save text in place: a NUL is appended and the
// line ends become terminators, so the text must outlive the listing.
iptables_listing *iptables_listing_parse(buffer *text);
void iptables_listing_free(iptables_listing *listing);
