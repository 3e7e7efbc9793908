// Arbitrary byte streams into the serving loop, with the data-session
// handlers behind it: every length, offset and compressed body must be
// rejected or served without reading or writing out of bounds.
#include <cstdlib>
#include <cstring>

#include "daemon/remote/data_requests.h"
#include "daemon/remote/data_session.h"
#include "daemon/remote/handle_table.h"
#include "daemon/remote/session_data.h"
#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_fuzz_peer.h"

namespace {

// Plays the input, after its first byte, to CipherSocket::Serve as a peer's stream, with Handler
// passing commands on to the data-session functions. Each run builds its own table and context;
// this pointer lets the helpers reach that table and is reset before the run ends.
SessionHandleTable *table;

int Handler(u16 command, const u8 *data, u32 length, u8 *reply, u32 capacity, u32 *replyLength,
            CSessionData *context) {
  switch (command % 4) {
    case 0:
      return ServeWriteData(data, length, reply, capacity, replyLength, table, context);
    case 1:
      return ServeReadData(data, length, reply, capacity, replyLength, table, context);
    case 2:
      return ServeCloseData(data, length, reply, capacity, replyLength, table, context);
  }
  // Lengths around 6 make this result negative, zero or positive.
  return static_cast<int>(length) - 6;
}

u32 AddMemory(u32 size, bool readMode, u32 owner) {
  u8 *data = static_cast<u8 *>(calloc(size, 1));
  auto *session = new CMemoryBuffSession(data, size, readMode);
  u32 handle = table->Add(session, SessionHandleTable::DeleteObject, owner);
  // Handle 0 means the table did not take the session, so it is still owned here.
  if (!handle) delete session;
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > SESSION_BODY_LIMIT) return 0;
  SessionHandleTable sessions(true);
  // Starting with two slots makes the third session grow the table.
  sessions.Init(2, 8, true);
  table = &sessions;
  CSessionData context;
  context.ownerId = 1;
  context.loginState = 2;
  AddMemory(300, true, 1);
  AddMemory(300, false, 1);
  // This session belongs to owner 2 while the context is owner 1, so requests can also name a
  // handle of another owner.
  AddMemory(10, true, 2);
  {
    session_fuzz::FuzzPeer peer(data + 1, size - 1);
    CipherSocket socket;
    socket.SetTimeout(-1);
    socket.Attach(peer.NearEnd());
    socket.protocolFlags = data[0] & 1 ? SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS : 0;
    socket.Serve(Handler, &context);
    socket.Close();
  }
  table = nullptr;
  return 0;
}
