// The dispatcher: a request's row, its access rule checked, its handler
// called on the thread the row names.
#include "daemon/dispatch/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/dispatch/request_table.h"
#include "daemon/dispatch/resource_table.h"
#include "platform/event_log_args.h"

namespace {

// Ids of 0 are empty slots in the rule. A kind without own_user never matches, even when listed:
// daemon_identify_client() ties the peer's uid only to own_user kinds, so another kind's id is
// merely what the client said.
bool identified_as_one_of(DaemonCon *con, const std::array<u32, 3> &kinds) {
  const ClientKind *kind = con->Kind();
  if (!kind || !kind->own_user) return false;
  for (u32 id : kinds)
    if (id != 0 && id == kind->client_id) return true;
  return false;
}

// Without a general configuration daemon_configured_uid() gives -1, which no ordinary uid equals,
// so root alone passes.
bool own_user_peer(DaemonCon *con) {
  const uid_t peer = con->Identity().uid;
  return peer == 0 || static_cast<i32>(peer) == daemon_configured_uid();
}

// A null con passes only kAnyClient; a new case that looks at the client must test con first.
bool admits(Caller caller, const AccessRule &rule, DaemonCon *con) {
  switch (caller) {
    case Caller::kNoOne:
      return false;
    case Caller::kAnyClient:
      return true;
    case Caller::kPrivileged:
      return con && con->AccessLevel() > 0;
    case Caller::kIdentifiedAs:
      return con && identified_as_one_of(con, rule.kinds);
    case Caller::kRootIdentifiedAs:
      return con && con->Identity().uid == 0 && identified_as_one_of(con, rule.kinds);
    case Caller::kOwnUserPeer:
      return con && own_user_peer(con);
    case Caller::kDesktopClient:
      return con && con->IsGui();
    case Caller::kRootPeer:
      return con && con->Identity().uid == 0;
  }
  return false;
}

// Records follow each other without padding, so a word can sit at any address; memcpy reads it
// where a cast would need alignment.
u32 word_at(const u8 *at) {
  u32 word;
  memcpy(&word, at, sizeof word);
  return word;
}

// Whether the client of con may set tag in field.
bool tag_admitted(const TaggedField &field, u32 tag, DaemonCon *con) {
  // The first rule for the tag decides; a tag without a rule is open to any client.
  for (size_t i = 0; i < field.rule_count; ++i)
    if (field.rules[i].tag == tag) return request_admits(field.rules[i].setters, con);
  return true;
}

// The first tag of field in msg that the client of con may not set, or 0.
u32 field_refused_tag(const TaggedField &field, DaemonCon *con, const IpcMessageHeader *msg) {
  u32 offset = 0, length = 0;
  if (!daemon_msg_word(msg, field.offset_word, &offset) || offset == 0) return 0;
  u64 end = msg->size;
  if (field.length_word != 0) {
    if (!daemon_msg_word(msg, field.length_word, &length)) return 0;
    // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass
    // for a small end.
    end = std::min<u64>(end, u64{offset} + length);
  }
  const u8 *base = reinterpret_cast<const u8 *>(msg);
  // A record is a tag word, a length word and that many bytes: one at 24 with length 4 ends at 36,
  // where the next begins.
  for (u64 at = offset; at + 8 <= end;) {
    const u32 tag = word_at(base + at);
    // A zero tag ends the list only where no length word bounds it; otherwise it is checked like
    // the rest.
    if (tag == 0 && field.length_word == 0) return 0;
    const u64 record_end = at + 8 + word_at(base + at + 4);
    if (record_end > end) return 0;
    if (!tag_admitted(field, tag, con)) return tag;
    at = record_end;
  }
  return 0;
}

void run(const RequestRow &row, const RequestCall &call) {
  if (!request_admits(row.access, call.con)) {
    const EventLogArgErrno reason("Reason", EPERM);
    daemon_reply_error(call.con, call.msg, row.refused_event, &reason, nullptr);
    return;
  }
  // Asked after the access rule, so a client the row refuses gets EPERM without reaching it. No
  // reply is sent here when it says no.
  if (!resource_admits(call)) return;
  row.handler(call);
}

}  // namespace

bool request_admits(const AccessRule &rule, DaemonCon *con) {
  // Either caller is enough, so kNoOne in one of them leaves the decision to the other.
  return admits(rule.caller, rule, con) || admits(rule.or_caller, rule, con);
}

u32 request_refused_tag(const RequestFields &fields, DaemonCon *con, const IpcMessageHeader *msg) {
  for (const TaggedField &field : fields.tagged) {
    if (field.offset_word == 0) continue;
    if (const u32 tag = field_refused_tag(field, con, msg)) return tag;
  }
  return 0;
}

// Gives the index of the first refused word, 0 for none. A word that is zero or lies outside the
// message passes, so a client may always leave a restricted word at 0.
u32 request_refused_word(const RequestFields &fields, DaemonCon *con, const IpcMessageHeader *msg) {
  for (size_t i = 0; i < fields.word_count; ++i) {
    const WordRule &rule = fields.words[i];
    u32 value = 0;
    if (daemon_msg_word(msg, rule.word, &value) && value != 0 &&
        !request_admits(rule.setters, con))
      return rule.word;
  }
  return 0;
}

// False means the error reply has already gone out and the request must not be served. A type
// without a row passes, as dispatch_request() answers it as unknown.
bool dispatch_fields_admitted(DaemonReq *request) {
  const RequestRow *row = request_row(request->Type());
  if (!row || !row->fields) return true;
  if (request_refused_tag(*row->fields, request->Con(), request->Message()) == 0 &&
      request_refused_word(*row->fields, request->Con(), request->Message()) == 0)
    return true;
  const EventLogArgErrno reason("Reason", EPERM);
  daemon_reply_error(request->Con(), request->Message(), row->refused_event, &reason, nullptr);
  return false;
}

void ping_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_send(con, msg->id, msg->sender_value, nullptr, nullptr, 0);
}

void dispatch_request(int source_list, DaemonReq *request, ScanWorker *worker,
                      ConfigSnapshot *snapshot) {
  const RequestRow *row = request_row(request->Type());
  if (!row) return daemon_reply_unknown_type(request->Con(), request->Message());
  // Such requests belong to dispatch_on_loop_thread(); one that gets here was queued by mistake,
  // and its handler must not run on this thread.
  if (row->runs_on == RunsOn::kLoopThread) abort();
  // Only a bounded user's scan looks at its requester on each read (a poll
  // a read); the workers of root, the agents and privileged clients are
  // theirs to hold.
  const RequesterWatch watch(request->BoundedUser() ? request->Con() : nullptr);
  run(*row, {source_list, request, request->Con(), request->Message(), worker, snapshot});
}

// True means dealt with, even if run() refused it; false leaves the request to the caller.
// Handlers run from here get source list -1 and neither worker nor snapshot.
bool dispatch_on_loop_thread(DaemonReq *request) {
  const RequestRow *row = request_row(request->Type());
  if (!row || row->runs_on != RunsOn::kLoopThread) return false;
  run(*row, {-1, request, request->Con(), request->Message(), nullptr, nullptr});
  return true;
}
