// The packet-filter operations: each reads the table it changes with
// iptables-save and changes it with one iptables-restore batch ("-n" leaves
// the chains the batch does not name alone) or one iptables call, always
// through sudo in a pseudo-terminal. Nothing may wait for an answer: sudo
// is told never to prompt, the terminal's input ends at once, and a tool
// that falls silent is ended, so a start or stop of the daemon never hangs
// on one.
#include <cstring>

#include "daemon/protect/iptables.h"
#include "platform/event_log.h"
#include "platform/proc/run_cmd.h"
#include "platform/proc_utils.h"

namespace {

// Found by its absolute path, never through PATH.
constexpr char kSudo[] = "/usr/bin/sudo";
constexpr char kIptables[] = "/sbin/iptables";
constexpr char kIptablesSave[] = "/sbin/iptables-save";
constexpr char kIptablesRestore[] = "/sbin/iptables-restore";

// sudo fails at once where it would have to ask for a password.
constexpr char kSudoNeverAsk[] = "-n";
// A tool that prints nothing this long is ended.
constexpr u32 kToolQuietSeconds = 30;

constexpr int kNotFound = 255;
constexpr size_t kMaxNameLength = 28;

// A name that can neither become an option nor add a line to a batch.
bool name_valid(const char *name) {
  if (!name || !*name || *name == '.' || *name == '-') return false;
  size_t length = 0;
  for (const char *p = name; *p; ++p, ++length) {
    const char c = *p;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!allowed || length >= kMaxNameLength) return false;
  }
  return true;
}

void report_no_table(const char *table) {
  EventLogArg name("Table", table);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, IPTABLES_EV_NO_TABLE, &name);
}

void report_no_chain(const char *chain, const char *table) {
  EventLogArg chain_name("Chain", chain);
  EventLogArg table_name("Table", table);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, IPTABLES_EV_NO_CHAIN, &chain_name,
                  &table_name);
}

// Both names usable; otherwise the refusal is reported.
bool names_valid(const char *chain, const char *table) {
  if (!name_valid(table)) {
    report_no_table(table);
    return false;
  }
  if (!name_valid(chain)) {
    report_no_chain(chain, table);
    return false;
  }
  return true;
}

// Runs argv in a pseudo-terminal whose input is the given bytes, or ends
// at once without them, so that a prompt reads the end of input.
int run_sudo(const char *const *argv, buffer *input, buffer **out) {
  buffer *none = input ? nullptr : BufferNew(0);
  if (!input && !none) exit_out_of_memory();
  RunCmdSyncC run;
  run.argv = const_cast<char **>(argv);
  run.input = input ? input : none;
  run.out = out;
  run.pty = true;
  run.timeout = kToolQuietSeconds;
  const int status = run.Run();
  BufferFree(none);
  return status;
}

int run_tool(const char *tool, const char *option, const char *chain, const char *table) {
  const char *argv[] = {kSudo, kSudoNeverAsk, tool, "--table", table, option, chain, nullptr};
  return run_sudo(argv, nullptr, nullptr);
}

int apply_batch(buffer *batch) {
  const char *argv[] = {kSudo, kSudoNeverAsk, kIptablesRestore, "-n", nullptr};
  return run_sudo(argv, batch, nullptr);
}

void append(buffer *batch, const char *text, size_t length) {
  if (!BufferAppend(batch, text, length)) exit_out_of_memory();
}

void append_text(buffer *batch, const char *text) { append(batch, text, strlen(text)); }

buffer *batch_start(const char *table) {
  buffer *batch = BufferNew(256);
  if (!batch) exit_out_of_memory();
  append_text(batch, "*");
  append_text(batch, table);
  append_text(batch, "\n");
  return batch;
}

// The rule's -A line as the -D line that deletes it.
void append_deletion(buffer *batch, const iptables_rule *rule) {
  append_text(batch, "-D");
  append_text(batch, strlen(rule->text) >= 2 ? rule->text + 2 : "");
  append_text(batch, "\n");
}

const iptables_chain *chain_named(const iptables_table *table, const char *name) {
  for (const iptables_chain *c = table->chains; c; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

bool same_text(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

// A table read for a change: its first table, which must hold chain.
class TableRead {
 public:
  ~TableRead() {
    iptables_listing_free(listing_);
    BufferFree(output_);
  }
  // False with the refusal reported.
  bool Read(const char *chain, const char *table) {
    listing_ = iptables_save_table(table, &output_);
    if (!listing_ || !listing_->tables) {
      report_no_table(table);
      return false;
    }
    if (!chain_named(listing_->tables, chain)) {
      report_no_chain(chain, table);
      return false;
    }
    return true;
  }
  const iptables_table *table() const { return listing_->tables; }

 private:
  buffer *output_ = nullptr;
  iptables_listing *listing_ = nullptr;
};

}  // namespace

iptables_listing *iptables_save_table(const char *table, buffer **out) {
  if (!name_valid(table)) {
    report_no_table(table);
    return nullptr;
  }
  const char *argv[] = {kSudo, kSudoNeverAsk, kIptablesSave, "--table", table, nullptr};
  if (run_sudo(argv, nullptr, out) != 0) return nullptr;
  if (!*out && !(*out = BufferNew(0))) exit_out_of_memory();
  return iptables_listing_parse(*out);
}

int iptables_restore_rules(const buffer *rules, const char *table) {
  if (!name_valid(table)) {
    report_no_table(table);
    return kNotFound;
  }
  buffer *batch = batch_start(table);
  if (rules) append(batch, BufferData(rules), BufferLength(rules));
  append_text(batch, "COMMIT\n");
  const int status = apply_batch(batch);
  BufferFree(batch);
  return status;
}

int iptables_replace_chain(const buffer *rules, const char *chain, const char *table) {
  if (!names_valid(chain, table)) return kNotFound;
  TableRead read;
  if (!read.Read(chain, table)) return kNotFound;
  buffer *batch = batch_start(table);
  for (const iptables_rule *rule = read.table()->rules; rule; rule = rule->next)
    if (same_text(rule->chain, chain)) append_deletion(batch, rule);
  if (rules) append(batch, BufferData(rules), BufferLength(rules));
  append_text(batch, "COMMIT\n");
  const int status = apply_batch(batch);
  BufferFree(batch);
  return status;
}

int iptables_delete_chain(const char *chain, const char *table) {
  if (!names_valid(chain, table)) return kNotFound;
  TableRead read;
  if (!read.Read(chain, table)) return kNotFound;
  buffer *batch = batch_start(table);
  for (const iptables_rule *rule = read.table()->rules; rule; rule = rule->next)
    if (same_text(rule->target, chain)) append_deletion(batch, rule);
  append_text(batch, "-F ");
  append_text(batch, chain);
  append_text(batch, "\nCOMMIT\n");
  const int status = apply_batch(batch);
  BufferFree(batch);
  // A chain that still has jumps into it or rules cannot be deleted.
  if (status != 0) return status;
  return run_tool(kIptables, "--delete-chain", chain, table);
}

int iptables_create_chain(const char *chain, const char *table) {
  if (!names_valid(chain, table)) return kNotFound;
  buffer *output = nullptr;
  iptables_listing *listing = iptables_save_table(table, &output);
  const bool exists = listing && listing->tables && chain_named(listing->tables, chain);
  iptables_listing_free(listing);
  BufferFree(output);
  if (exists) return 1;
  return run_tool(kIptables, "--new-chain", chain, table);
}

int iptables_flush_chain(const char *chain, const char *table) {
  if (!names_valid(chain, table)) return kNotFound;
  return run_tool(kIptables, "--flush", chain, table);
}

int iptables_find_rule(const char *table, bool (*pred)(const iptables_rule *rule, void *arg),
                       void *arg) {
  if (!name_valid(table)) {
    report_no_table(table);
    return -1;
  }
  buffer *output = nullptr;
  iptables_listing *listing = iptables_save_table(table, &output);
  int found = -1;
  if (listing && listing->tables && strcmp(listing->tables->name, table) == 0) {
    found = 0;
    for (const iptables_rule *rule = listing->tables->rules; rule && !found; rule = rule->next)
      if (pred(rule, arg)) found = 1;
  } else {
    report_no_table(table);
  }
  iptables_listing_free(listing);
  BufferFree(output);
  return found;
}
