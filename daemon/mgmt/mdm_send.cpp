// Message 4096 to the management agents: the framing, the writers and the
// echo of each sent text to the listeners.
#include "daemon/mgmt/mdm_send.h"

#include <cstring>
#include <string>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/plist/plist_writer.h"

int mdm_send_plist(PListNode **holder, IDaemonWriter *writer, u32 handle, u32 flags,
                   u32 direction, u32 peer) {
  if (!*holder) return 1;
  std::string text;
  try {
    text = plist_to_xml(**holder, false);
  } catch (...) {
    // A text with bytes XML cannot carry: nothing goes out.
    return 1;
  }
  u32 header[7] = {MDM_TEXT_OFFSET, MDM_MESSAGE, handle, 0, flags, 0, MDM_TEXT_OFFSET};
  const u32 length = text.empty() ? 0 : static_cast<u32>(text.size() + 1);
  const int result = writer->Send(MDM_MESSAGE, handle, header, text.c_str(), length);
  mdm_listener_echo(text.c_str(), *holder, handle, direction, peer);
  // Documents carry passwords and keys: no copy stays in freed memory.
  explicit_bzero(text.data(), text.capacity());
  return result;
}

int mdm_broadcast_plist(PListNode **holder, u32 client_id, u32 handle, u32 flags) {
  if (client_id == 0) return 1;
  DaemonBroadcastWriter writer(client_id, nullptr, nullptr);
  return mdm_send_plist(holder, &writer, handle, flags, MDM_ECHO_SENT, client_id);
}

int mdm_reply_plist(PListNode **holder, DaemonCon *con, u32 handle, u32 flags) {
  // A request detached from its connection has nobody to answer.
  if (!con) return 1;
  const ClientKind *kind = con->Kind();
  DaemonConWriter writer(con);
  return mdm_send_plist(holder, &writer, handle, flags, MDM_ECHO_REPLIED,
                        kind ? kind->client_id : 0);
}

bool has_plugin_id(LoopSocket *con, const void *key) {
  DaemonCon *client = dynamic_cast<DaemonCon *>(con);
  if (!client || !key) return false;
  const ClientKind *kind = client->Kind();
  return kind && kind->client_id == *static_cast<const u32 *>(key);
}
