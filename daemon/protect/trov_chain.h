// The firewall chain "trov" of table "filter", reached by one jump at the
// head of INPUT: its one writer. Each user holds at most one accept rule,
// built here from a checked port number; every change rewrites the chain
// with the rules of all users in one batch, so no user closes another's
// port, and the chain goes only when its last user releases it. Nothing
// outside the chain and its jump is touched. Results are the packet-filter
// operations' (0 success).
#pragma once

enum TrovChainUser : int {
  TROV_CHAIN_SCACHE,  // the scan-cache server's UDP port
  TROV_CHAIN_GUESTS,  // the guest-protection agent's TCP port
  TROV_CHAIN_USERS,
};

// Creates the chain when missing (1 when it was there) and holds it for user.
int trov_chain_create(TrovChainUser user);
// Inserts the jump to the chain at the head of INPUT unless INPUT already
// has one; 0 also when it was there.
int trov_chain_jump();
// Sets user's rule to accept protocol ("udp" or "tcp") datagrams to port and
// rewrites the chain. A port outside 1 to 65535 gives user no rule (the
// chain is rewritten without it) and 255.
int trov_chain_accept(TrovChainUser user, const char *protocol, long port);
// Drops user's rule and hold: the chain is rewritten with the other users'
// rules, or deleted with its jump when no user holds it any more.
int trov_chain_release(TrovChainUser user);
