// Writers of outgoing client messages, the destinations and the error reply.
#include "daemon/core/daemon_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/door_events.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

constexpr u32 kDefaultHeader = IPC_HEADER_SIZE;
constexpr u32 kEventBadRequest = 0x1510007B;

// Carries one broadcast through the void pointer of ForEachInGroup. It borrows its pointers and
// lives on the stack of Write, so it is valid only during that call.
struct Broadcast {
  daemon_filter_fn filter;
  void *arg;
  const void *header;
  u32 header_length;
  const void *body;
  u32 body_length;
  bool sent;
};

void send_matching(LoopSocket *socket, void *arg) {
  auto *cast = static_cast<Broadcast *>(arg);
  // The cast is unchecked: the groups broadcast to must hold DaemonCon objects.
  auto *con = static_cast<DaemonCon *>(socket);
  if (cast->filter && !cast->filter(con, cast->arg)) return;
  con->Send(cast->header, cast->header_length, cast->body, cast->body_length, -1);
  // Records that a client was matched and handed the message, whatever came of that Send.
  cast->sent = true;
}

struct UidFilter {
  uid_t uid;
};

// Together with gui_others this splits the GUI clients in two. For uid 501, a client of 501 or one
// of 502 with level 1 passes here, while one of 502 with level 0 passes there.
int gui_own_or_privileged(DaemonCon *con, void *arg) {
  if (!con->IsGui()) return 0;
  return con->AccessLevel() > 0 || con->Identity().uid == static_cast<UidFilter *>(arg)->uid;
}

int gui_others(DaemonCon *con, void *arg) {
  if (!con->IsGui()) return 0;
  return con->AccessLevel() == 0 && con->Identity().uid != static_cast<UidFilter *>(arg)->uid;
}

int send_to(DaemonDest dest, u32 type, u32 handle, u32 *header, const void *body,
            u32 body_length, uid_t uid) {
  // The filters receive a pointer to this local, which stays valid because each Send below
  // finishes before the function returns.
  UidFilter own{uid};
  switch (dest) {
    case DaemonDest::Gui:
      return DaemonBroadcastWriter(CLIENT_ID_GUI, is_gui, nullptr)
          .Send(type, handle, header, body, body_length);
    // Returns 1, the same as a broadcast that found no client; 0 means at least one was sent to.
    case DaemonDest::Nobody:
      return 1;
    case DaemonDest::Ctl:
      return DaemonBroadcastWriter(CLIENT_ID_CTL, nullptr, nullptr)
          .Send(type, handle, header, body, body_length);
    case DaemonDest::GuiOwnOrPrivileged:
      return DaemonBroadcastWriter(CLIENT_ID_GUI, gui_own_or_privileged, &own)
          .Send(type, handle, header, body, body_length);
    case DaemonDest::GuiOthers:
      return DaemonBroadcastWriter(CLIENT_ID_GUI, gui_others, &own)
          .Send(type, handle, header, body, body_length);
    case DaemonDest::Syscon:
      return DaemonBroadcastWriter(CLIENT_ID_SYSCON, nullptr, nullptr)
          .Send(type, handle, header, body, body_length);
  }
  return 1;
}

// A missing or empty buffer gives null and length 0, which Send accepts as no body. The result
// points into the buffer, which must therefore outlive the send.
const void *buffer_bytes(buffer *body, u32 *length) {
  *length = 0;
  if (!body) return nullptr;
  const size_t size = BufferLength(body);
  if (size == 0) return nullptr;
  const char *data = BufferData(body);
  // Message lengths are 32-bit, so a larger size would be cut short; this and a size without data
  // are logged and end the process.
  if (!data || size > UINT32_MAX) {
    if (zorv_event_log) {
      EventLogArgNull none;
      zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), 0x14100002, &none, &none,
                            &none, &none, &none, &none, &none);
    }
    abort();
  }
  *length = static_cast<u32>(size);
  return data;
}

// Counts the NUL, so an empty string sends one byte while a null text sends no body.
u32 text_length(const char *text) { return text ? static_cast<u32>(strlen(text) + 1) : 0; }

}  // namespace

// Word 0 of header must hold the header's own length on entry. It becomes the total for the write:
// a 28-byte header with a 6-byte body goes out with 34. type and handle are used only when no
// header is given; otherwise the header's own words stand.
int IDaemonWriter::Send(u32 type, u32 handle, u32 *header, const void *body, u32 body_length) {
  if (body_length && !body) abort();
  u32 plain[6] = {kDefaultHeader, type, handle, 0, 0, 0};
  if (!header) header = plain;
  const u32 header_length = header[0];
  header[0] = header_length + body_length;
  const int result = Write(header, header_length, body, body_length);
  // Put back so the caller can use the same header again; otherwise the next send would take the
  // total for the header's length.
  header[0] = header_length;
  return result;
}

int DaemonConWriter::Write(const void *header, u32 header_length, const void *body,
                           u32 body_length) {
  con_->Send(header, header_length, body, body_length, -1);
  return 0;
}

int DaemonBroadcastWriter::Write(const void *header, u32 header_length, const void *body,
                                 u32 body_length) {
  // Before the queue exists there is nobody to send to, reported as 1 like a broadcast without a
  // match.
  if (!crqueue) return 1;
  Broadcast cast{filter_, arg_, header, header_length, body, body_length, false};
  crqueue->ForEachInGroup(client_id_, send_matching, &cast);
  return cast.sent ? 0 : 1;
}

int daemon_send(DaemonCon *con, u32 type, u32 handle, u32 *header, const void *body,
                u32 body_length) {
  if (!con) return 1;
  return DaemonConWriter(con).Send(type, handle, header, body, body_length);
}

int daemon_send(DaemonDest dest, u32 type, u32 handle, u32 *header, const void *body,
                u32 body_length, uid_t uid) {
  return send_to(dest, type, handle, header, body, body_length, uid);
}

int daemon_send_string(DaemonCon *con, u32 type, u32 handle, u32 *header, const char *text) {
  return daemon_send(con, type, handle, header, text, text_length(text));
}

// There is no uid parameter, so destinations that compare users are matched against uid 0.
int daemon_send_string(DaemonDest dest, u32 type, u32 handle, u32 *header, const char *text) {
  return send_to(dest, type, handle, header, text, text_length(text), 0);
}

int daemon_send_buffer(DaemonCon *con, u32 type, u32 handle, u32 *header, buffer *body) {
  u32 length;
  const void *bytes = buffer_bytes(body, &length);
  return daemon_send(con, type, handle, header, bytes, length);
}

int daemon_send_buffer(DaemonDest dest, u32 type, u32 handle, u32 *header, buffer *body,
                       uid_t uid) {
  u32 length;
  const void *bytes = buffer_bytes(body, &length);
  return send_to(dest, type, handle, header, bytes, length, uid);
}

void daemon_send_error_reply(DaemonCon *con, u32 type, u32 handle, buffer *record) {
  // Word 5 repeats the header length, which is also the offset where the record starts.
  u32 header[6] = {kDefaultHeader, type, handle, 0, 0, kDefaultHeader};
  daemon_send_buffer(con, type, handle, header, record);
}

void daemon_reply_error(DaemonCon *con, const IpcMessageHeader *request, u32 message_id,
                        const EventLogArgBase *a1, const EventLogArgBase *a2) {
  if (!request) return;
  EventLogArgNull none;
  buffer *record = event_log_build_record(request->component_id, EVENT_SEVERITY_ERROR, message_id,
                                          a1 ? a1 : &none, a2 ? a2 : &none, &none, &none, &none,
                                          &none, &none);
  if (!record) return;
  // The request's type and handle are echoed so the client can match the error to what it sent.
  daemon_send_error_reply(con, request->id, request->sender_value, record);
  // The record is released here even when con is null and nothing was sent.
  BufferFree(record);
}

void daemon_reply_unknown_type(DaemonCon *con, const IpcMessageHeader *request) {
  char text[32];
  // The longest text is "REQ" and ten digits, 14 bytes with the NUL, so it fits. The request must
  // not be null, as its id is read here.
  snprintf(text, sizeof text, "REQ%u", request->id);
  EventLogArg reason("Reason", text);
  // Every unknown type counts as one reason: a peer that varies the type
  // gains nothing.
  if (door_event_due(con, "REQ"))
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventBadRequest, &reason);
  // Only the log event is held back; the client is answered each time.
  daemon_reply_error(con, request, kEventBadRequest, &reason, nullptr);
}
