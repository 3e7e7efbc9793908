// The serving side's data-session handlers.
#include <cstring>
#include <initializer_list>

#include "daemon/remote/data_requests.h"
#include "daemon/remote/data_session.h"
#include "daemon/remote/handle_table.h"
#include "daemon/remote/payload.h"
#include "daemon/remote/session_data.h"
#include "daemon/remote/session_wire.h"
#include "platform/lasterr.h"

namespace {

// Answers write, read and close requests on sessions kept in a handle table. Each handler first
// checks pointers and sizes with Usable, then finds the session by handle and owner id for a
// logged-in connection, calls it, and writes a reply of 32-bit words whose word 0 is the fixed
// length and word 1 the status. Malformed requests return -2, while refusals by the session or the
// table travel as a status with return value 0.
constexpr u32 WRITE_REQUEST = 16, WRITE_REPLY = 16;
constexpr u32 READ_REQUEST = 12, READ_REPLY = 20;
constexpr u32 CLOSE_REQUEST = 12, CLOSE_REPLY = 12;

bool Usable(const u8 *request, u32 requestLength, u32 requestFixed, const u8 *reply,
            u32 replyCapacity, u32 replyFixed, const u32 *replyLength,
            const SessionHandleTable *table, const CSessionData *session) {
  return request && reply && replyLength && table && session && requestLength >= requestFixed &&
         replyCapacity >= replyFixed;
}

// The open data session behind the request's handle for this connection,
// only once its user logged in.
CDataSession *OpenSession(const u8 *request, SessionHandleTable *table, CSessionData *session) {
  if (session->loginState != 2) return nullptr;
  auto *found =
      static_cast<CDataSession *>(table->Lookup(GetU32(request + 4), session->ownerId));
  return found && found->IsOpen() ? found : nullptr;
}

// Does not check the room; callers depend on Usable having compared replyCapacity with the fixed
// reply length.
void PutWords(u8 *reply, std::initializer_list<u32> words) {
  u32 at = 0;
  for (u32 word : words) PutU32(reply + 4 * at++, word);
}

}  // namespace

int ServeWriteData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                   u32 *replyLength, SessionHandleTable *table, CSessionData *session) {
  if (!Usable(request, requestLength, WRITE_REQUEST, reply, replyCapacity, WRITE_REPLY,
              replyLength, table, session)) {
    return -2;
  }
  const u32 offset = GetU32(request + 8), length = GetU32(request + 12);
  // Each value is held to PAYLOAD_LIMIT before the two are added, so huge ones cannot wrap the sum
  // past the check. An empty write may have offset 0.
  if ((offset == 0 && length != 0) || offset > PAYLOAD_LIMIT || length > PAYLOAD_LIMIT ||
      offset + length > requestLength) {
    return -2;
  }
  CDataSession *data = OpenSession(request, table, session);
  u32 written = 0;
  if (!data) {
    PutWords(reply, {WRITE_REPLY, DATA_NO_SESSION, 0, 0});
  } else if (data->Write(request + offset, length, &written)) {
    PutWords(reply, {WRITE_REPLY, DATA_DONE, written, 0});
  } else {
    PutWords(reply, {WRITE_REPLY, DATA_FAILED, 0, qor_lasterr_code()});
  }
  *replyLength = WRITE_REPLY;
  return 0;
}

int ServeReadData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                  u32 *replyLength, SessionHandleTable *table, CSessionData *session) {
  if (!Usable(request, requestLength, READ_REQUEST, reply, replyCapacity, READ_REPLY,
              replyLength, table, session)) {
    return -2;
  }
  const u32 maximum = GetU32(request + 8);
  CDataSession *data = OpenSession(request, table, session);
  *replyLength = READ_REPLY;
  u32 got = 0;
  if (!data) {
    PutWords(reply, {READ_REPLY, DATA_NO_SESSION, 0, 0, 0});
  } else if (maximum > replyCapacity - READ_REPLY) {
    PutWords(reply, {READ_REPLY, DATA_FAILED, 0, 0, 0});
  } else if (data->Read(reply + READ_REPLY, maximum, &got)) {
    PutWords(reply, {READ_REPLY, DATA_DONE, 0, READ_REPLY, got});
    *replyLength = READ_REPLY + got;
  } else {
    PutWords(reply, {READ_REPLY, DATA_READ_FAILED, qor_lasterr_code(), 0, 0});
  }
  return 0;
}

int ServeCloseData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                   u32 *replyLength, SessionHandleTable *table, CSessionData *session) {
  if (!Usable(request, requestLength, CLOSE_REQUEST, reply, replyCapacity, CLOSE_REPLY,
              replyLength, table, session)) {
    return -2;
  }
  const u32 handle = GetU32(request + 4);
  // OpenSession is not used here because it hides sessions that are no longer open, and those must
  // still be removable from the table.
  auto *data = session->loginState == 2
                   ? static_cast<CDataSession *>(table->Lookup(handle, session->ownerId))
                   : nullptr;
  *replyLength = CLOSE_REPLY;
  if (!data) {
    PutWords(reply, {CLOSE_REPLY, DATA_NO_SESSION, qor_lasterr_code()});
    return 0;
  }
  bool flag = !data->IsOpen() || GetU32(request + 8) != 0;
  bool closed = data->Close(flag);
  PutWords(reply, {CLOSE_REPLY, closed ? DATA_DONE : DATA_FAILED, 0});
  // The handle is given up even when Close failed, so a repeated close answers DATA_NO_SESSION.
  // data is not used after this.
  table->Remove(handle, session->ownerId);
  return 0;
}
