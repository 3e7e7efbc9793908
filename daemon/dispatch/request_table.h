// The request table: one row per request type saying which handler serves
// it, who may send it and where it runs. The table itself is in
// request_table.cpp; a new request type is one more row there.
//
// Access rules. The dispatcher checks a row's rule before its handler runs;
// a refused request gets the error reply with "Reason" EPERM (message
// 0x1510007B unless the row names another) and never reaches the handler. A rule names one kind of caller, or two joined
// by "or":
//   any client          every connection that passed identification;
//   privileged          access level above 0: a privileged peer process or
//                       a client authenticated as a privileged user;
//   identified as       a connection identified as one of up to three client
//                       kinds; only kinds whose peers identification holds
//                       to root or the configured user (ClientKind::own_user)
//                       may be named, since any process can claim a kind;
//   identified as root  as "identified as", with a peer process of uid 0;
//   own-user peer       a peer process of uid 0 or of the configured user;
//   desktop client      a connection identified as the desktop client
//                       ("gui"), whoever runs it: its requests act for the
//                       user at the desktop, not with any privilege;
//   root peer           a peer process of uid 0.
// What depends on the message's content (a method name, a value) is checked
// by the handler.
//
// Field rules. A row may also name the tags of its tagged fields that not
// every client may set: records that would hand the scanner an address, a
// handle of another process's object, or a value it sets itself to say
// on whose behalf an object is scanned. They are checked as the message is
// read, while its connection is there; a message carrying a tag its client
// may not set gets the refusal's error reply and goes no further. A row may
// name plain words the same way: words that speak for another component (a
// management command, a guest machine) or act for every user (clearing the
// download caches), refused when set (non-zero) by a client the word's rule
// does not admit. Every field, word and tag the rules do not name is plain
// data any client may set.
#pragma once

#include <array>
#include <cstddef>

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;
struct ScanWorker;

enum class Caller : u8 {
  kNoOne,  // only as the alternative of a rule that has none
  kAnyClient,
  kPrivileged,
  kIdentifiedAs,
  kRootIdentifiedAs,
  kOwnUserPeer,
  kDesktopClient,
  kRootPeer,
};

struct AccessRule {
  Caller caller;
  Caller or_caller;
  std::array<u32, 3> kinds;  // client ids of the identified rules; 0 ends the list
};

constexpr AccessRule kAnyClient{Caller::kAnyClient, Caller::kNoOne, {}};
constexpr AccessRule kPrivileged{Caller::kPrivileged, Caller::kNoOne, {}};
constexpr AccessRule kOwnUserPeer{Caller::kOwnUserPeer, Caller::kNoOne, {}};
constexpr AccessRule kDesktopClient{Caller::kDesktopClient, Caller::kNoOne, {}};
constexpr AccessRule kRootPeer{Caller::kRootPeer, Caller::kNoOne, {}};
constexpr AccessRule kNoClient{Caller::kNoOne, Caller::kNoOne, {}};

constexpr AccessRule identified_as(u32 kind, u32 other = 0, u32 third = 0) {
  return {Caller::kIdentifiedAs, Caller::kNoOne, {kind, other, third}};
}

constexpr AccessRule identified_as_root(u32 kind, u32 other = 0, u32 third = 0) {
  return {Caller::kRootIdentifiedAs, Caller::kNoOne, {kind, other, third}};
}

// Admits whom either of two single rules admits.
constexpr AccessRule either(const AccessRule &rule, const AccessRule &other) {
  return {rule.caller, other.caller,
          rule.caller == Caller::kIdentifiedAs || rule.caller == Caller::kRootIdentifiedAs
              ? rule.kinds
              : other.kinds};
}

// Whether the rule admits the client of con (none: a request detached from
// its connection, which only an open rule admits).
bool request_admits(const AccessRule &rule, DaemonCon *con);

enum class RunsOn : u8 {
  // A scan worker, from the queue's list 0 (list 1 for on-access agents).
  kWorker,
  // A scan worker, from list 1 for on-access agents, root and privileged
  // clients; from list 0 for clients the resource table bounds.
  kFastWorker,
  // The run-loop thread, as soon as the request is read; never queued.
  kLoopThread,
};

// What a handler gets. On the run-loop thread source_list is -1 and there
// is neither worker nor snapshot.
struct RequestCall {
  int source_list;
  DaemonReq *request;
  DaemonCon *con;  // none once the request left its connection
  const IpcMessageHeader *msg;
  ScanWorker *worker;
  ConfigSnapshot *snapshot;
};

using RequestHandler = void (*)(const RequestCall &call);

constexpr u32 kRequestRefusedEvent = 0x1510007B;

// Who may set one tag of a tagged field.
struct TagRule {
  u32 tag;
  AccessRule setters;
};

// A field of records {u32 tag, u32 length, data} at the byte offset that
// word offset_word holds (none while it is 0): a parameter list ended by
// tag 0 when length_word is 0, else a block of as many bytes as word
// length_word says.
struct TaggedField {
  u8 offset_word;
  u8 length_word;
  const TagRule *rules;
  size_t rule_count;
};

// Who may set one plain word of a request (any value but 0, which every
// client may send for "none").
struct WordRule {
  u8 word;
  AccessRule setters;
};

struct RequestFields {
  TaggedField tagged[2];
  const WordRule *words = nullptr;
  size_t word_count = 0;
};

struct RequestRow {
  u32 type;
  RequestHandler handler;
  AccessRule access;
  RunsOn runs_on;
  // The message of the refusal's error reply.
  u32 refused_event = kRequestRefusedEvent;
  // Tags of its fields that not every client may set; none: all are data.
  const RequestFields *fields = nullptr;
};

// The row of type; none for a type nobody serves.
const RequestRow *request_row(u32 type);

// Every row, in ascending type order.
struct RequestRows {
  const RequestRow *first;
  size_t count;
  const RequestRow *begin() const { return first; }
  const RequestRow *end() const { return first + count; }
};
RequestRows request_rows();

// The first tag of msg's tagged fields that the client of con may not set
// under fields' rules; 0 when there is none. Records that leave the message
// end the walk: the handler's own decoding refuses those.
u32 request_refused_tag(const RequestFields &fields, DaemonCon *con, const IpcMessageHeader *msg);

// The first word of msg that the client of con may not set under fields'
// word rules; 0 when there is none. A word past the message's end is not
// set.
u32 request_refused_word(const RequestFields &fields, DaemonCon *con, const IpcMessageHeader *msg);
