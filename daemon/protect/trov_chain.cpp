// The composer of chain "trov": the users' rules under one lock, written
// together.
#include "daemon/protect/trov_chain.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "daemon/protect/iptables.h"
#include "platform/proc_utils.h"

namespace {

// Keeps a slot per user in g_users and treats the firewall chain as a copy of those slots. Accept
// and release change one slot, then write the chain again from what all slots hold. The lock stays
// held across the packet-filter call too, so chain writes happen in the same order as slot
// changes.
constexpr char kChain[] = "trov";
constexpr char kTable[] = "filter";
constexpr int kRefused = 255;

// A slot can hold the chain with an empty rule: it keeps the chain alive but opens no port.
struct Holder {
  bool holds;
  // The longest rule, a five-digit port, takes 39 characters and the terminator.
  char rule[64];  // "" for none
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Holder g_users[TROV_CHAIN_USERS];

class Locked {
 public:
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

bool user_valid(TrovChainUser user) { return user >= 0 && user < TROV_CHAIN_USERS; }

// Every user's rule in user order, in one batch.
int rewrite() {
  // The caller must already hold g_lock.
  buffer *rules = BufferNew(128);
  if (!rules) exit_out_of_memory();
  for (const Holder &h : g_users)
    if (h.holds && h.rule[0] && !BufferAppend(rules, h.rule, strlen(h.rule)))
      exit_out_of_memory();
  const int status = iptables_replace_chain(rules, kChain, kTable);
  BufferFree(rules);
  return status;
}

bool jump_to_chain(const iptables_rule *rule, void *) {
  return rule->chain && strcmp(rule->chain, "INPUT") == 0 && rule->target &&
         strcmp(rule->target, kChain) == 0;
}

}  // namespace

int trov_chain_create(TrovChainUser user) {
  if (!user_valid(user)) return kRefused;
  Locked hold;
  g_users[user].holds = true;
  return iptables_create_chain(kChain, kTable);
}

int trov_chain_jump() {
  Locked hold;
  if (iptables_find_rule(kTable, jump_to_chain, nullptr) != 0) return 0;
  buffer *jump = BufferNew(32);
  if (!jump || !BufferAppendString(jump, "-I INPUT 1 -j trov\n")) exit_out_of_memory();
  const int status = iptables_restore_rules(jump, kTable);
  BufferFree(jump);
  return status;
}

int trov_chain_accept(TrovChainUser user, const char *protocol, long port) {
  if (!user_valid(user)) return kRefused;
  const bool known = protocol && (strcmp(protocol, "udp") == 0 || strcmp(protocol, "tcp") == 0);
  const bool usable = known && port >= 1 && port <= 65535;
  Locked hold;
  Holder &h = g_users[user];
  h.holds = true;
  // Cleared before the port check, so moving from port 5000 to 70000 closes 5000, keeps the hold
  // and returns 255.
  h.rule[0] = '\0';
  if (usable)
    snprintf(h.rule, sizeof h.rule, "-A trov -p %s --dport %ld -j ACCEPT\n", protocol, port);
  const int status = rewrite();
  return usable ? status : kRefused;
}

int trov_chain_release(TrovChainUser user) {
  if (!user_valid(user)) return kRefused;
  Locked hold;
  // Cleared before the loop, so the caller's own hold cannot keep the chain alive.
  g_users[user] = Holder{};
  for (const Holder &h : g_users)
    if (h.holds) return rewrite();
  return iptables_delete_chain(kChain, kTable);
}
