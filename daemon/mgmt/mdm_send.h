// Sending documents to the management agents as message 4096: to every
// connection of one client kind or back on one connection, each copy echoed
// to the registered listeners.
//
// Message 4096 out: {28 + payload, 4096, handle, 0, flags, 0, 28}, then the
// XML text without document type and its NUL (no payload for an empty text).
// flags is 1 only on what the daemon starts on its own about guest machines
// for the "mdm" agent.
#pragma once

#include "daemon/mgmt/mdm_document.h"
#include "platform/types.h"

class DaemonCon;
class IDaemonWriter;
class LoopSocket;

enum : u32 {
  MDM_MESSAGE = 4096,
  MDM_TEXT_OFFSET = 28,
};

// Directions of the listeners' echo.
enum : u32 {
  MDM_ECHO_RECEIVED = 1,
  MDM_ECHO_REPLIED = 2,
  MDM_ECHO_SENT = 4,
};

// The writer's result; 1 without sending or echoing for an empty holder or
// a document that cannot be written as XML.
int mdm_send_plist(PListNode **holder, IDaemonWriter *writer, u32 handle, u32 flags,
                   u32 direction, u32 peer);
// To every connection of client_id: 0 when one got it; 1 for client_id 0,
// an empty holder or nobody connected.
int mdm_broadcast_plist(PListNode **holder, u32 client_id, u32 handle, u32 flags);
// On con, echoed with the connection's client id as peer; 1 without a
// connection.
int mdm_reply_plist(PListNode **holder, DaemonCon *con, u32 handle, u32 flags);

// Whether con is identified as the client id that key points to: the filter
// for sending to every connection of one kind.
bool has_plugin_id(LoopSocket *con, const void *key);
