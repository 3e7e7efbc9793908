// Interim documents to the management agents: nothing is built and nothing
// is sent, so every record stays undelivered for a later announce.
#include "daemon/mgmt/mdm_send.h"

PListNode *mdm_plist_add_entry(PListNode **, const char *, const char *, const char *,
                               const PListNode *) {
  return nullptr;
}

int mdm_broadcast_plist(PListNode **, u32, u32, u32) { return 1; }
