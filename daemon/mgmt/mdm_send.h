// Documents to the management agents: a command as the daemon hands it
// around, the announce entries of a property list and its broadcast to
// every connection of one client kind.
#pragma once

#include "platform/types.h"

struct PListNode;

struct mdm_command_t {
  const char *agent_uuid;
  const char *command_uuid;  // none for announces of request 100
  u32 client_id;             // the kind that sent the command
};

// Appends an announce {"AgentUUID", "AnnounceType"} with name1 = a copy of
// value1 to the document in holder -> the new entry.
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1);
// Sends the document to every connection of client_id: 0 when it was sent,
// 1 when not (an empty holder, client_id 0, nobody connected).
int mdm_broadcast_plist(PListNode **holder, u32 client_id, u32 handle, u32 flags);
