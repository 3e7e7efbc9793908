// How handlers answer clients: one message to a connection or to every
// connection of a kind, and the error reply that carries an event record.
//
// Without a header the message gets {24, type, handle, 0, 0, 0}; with one,
// word 0 holds the header's own size and the body's length is added to it.
// Results: 0 when at least one connection got the message, else 1.
#pragma once

#include <sys/types.h>

#include "platform/buffer.h"
#include "platform/types.h"

class DaemonCon;
class EventLogArgBase;
struct IpcMessageHeader;

// Destinations other than one connection.
enum class DaemonDest : int {
  Gui = 1,                 // every connection identified as the GUI
  Nobody = 2,              // nothing is sent
  Ctl = 3,                 // every "ctl" client
  GuiOwnOrPrivileged = 4,  // GUI clients of uid, authenticated or privileged
  GuiOthers = 5,           // the other GUI clients
  Syscon = 6,              // every system console
};

// The sink of one outgoing message.
class IDaemonWriter {
 public:
  virtual ~IDaemonWriter() = default;
  // 0 when the message went somewhere.
  virtual int Write(const void *header, u32 header_length, const void *body, u32 body_length) = 0;
  // Completes the header (see above) and writes it with the body.
  int Send(u32 type, u32 handle, u32 *header, const void *body, u32 body_length);
};

class DaemonConWriter : public IDaemonWriter {
 public:
  explicit DaemonConWriter(DaemonCon *con) : con_(con) {}
  int Write(const void *header, u32 header_length, const void *body, u32 body_length) override;

 private:
  DaemonCon *con_;
};

using daemon_filter_fn = int (*)(DaemonCon *con, void *arg);

class DaemonBroadcastWriter : public IDaemonWriter {
 public:
  DaemonBroadcastWriter(u32 client_id, daemon_filter_fn filter, void *arg)
      : client_id_(client_id), filter_(filter), arg_(arg) {}
  int Write(const void *header, u32 header_length, const void *body, u32 body_length) override;

 private:
  u32 client_id_;
  daemon_filter_fn filter_;
  void *arg_;
};

// To one connection; none sends nothing and returns 1.
int daemon_send(DaemonCon *con, u32 type, u32 handle, u32 *header, const void *body,
                u32 body_length);
int daemon_send(DaemonDest dest, u32 type, u32 handle, u32 *header, const void *body,
                u32 body_length, uid_t uid);
// The body is the text with its NUL (none: no body).
int daemon_send_string(DaemonCon *con, u32 type, u32 handle, u32 *header, const char *text);
int daemon_send_string(DaemonDest dest, u32 type, u32 handle, u32 *header, const char *text);
// The body is the buffer's bytes (none: no body).
int daemon_send_buffer(DaemonCon *con, u32 type, u32 handle, u32 *header, buffer *body);
int daemon_send_buffer(DaemonDest dest, u32 type, u32 handle, u32 *header, buffer *body,
                       uid_t uid);

// Answers request with {24, its type, its handle, 0, 0, 24} and an event
// record of message_id with the two arguments (either may be none). Nothing
// for a NULL request.
void daemon_reply_error(DaemonCon *con, const IpcMessageHeader *request, u32 message_id,
                        const EventLogArgBase *a1, const EventLogArgBase *a2);
// The sending half: the record (a built event record) behind the header.
void daemon_send_error_reply(DaemonCon *con, u32 type, u32 handle, buffer *record);
// The answer to a request type nobody serves: event 0x1510007B and the
// error reply, both with "Reason" = "REQ<type>".
void daemon_reply_unknown_type(DaemonCon *con, const IpcMessageHeader *request);
