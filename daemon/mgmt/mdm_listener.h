// The management listeners: passive observers (client kind "mdm_listener")
// that registered with request 97 and get message 98, a copy of every
// message 4096 received or sent, for as long as their connection lasts.
//
// Message 98: {36 + text, 98, handle, 0, 0, 0, direction, peer, 36}, then
// the text and its NUL (no payload without text). Secrets stay out of the
// copy: values of keys ending in "Password" and the "Data" of result entries
// are replaced by a fixed mark.
#pragma once

#include <string>

#include "daemon/mgmt/plist/plist_node.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// Sends the echo to the listeners when at least one is registered.
// document is text's property list when the caller has it (a document it
// sends), else NULL (the text is read).
void mdm_listener_echo(const char *text, const PListNode *document, u32 handle, u32 direction,
                       u32 peer);
// The text a listener gets for text: text itself when it holds no secret
// or is no property list, else the marked copy written into *scrubbed.
const char *mdm_listener_text(const char *text, std::string *scrubbed);
// The same for a document and its text.
const char *mdm_listener_document_text(const PListNode &document, const char *text,
                                       std::string *scrubbed);

// Request 97: counts the connection as a listener until it closes (twice
// when it registers twice). No reply.
void mdm_listener_register(DaemonCon *con, const IpcMessageHeader *msg);
