// The resource table: every resource a client connection or a user without
// privileges can make the scanner keep, the bound it is held to, whom the
// bound counts against and what happens at the bound. It sits beside the
// request table: where a bound depends on a request (a session, a watch),
// the dispatcher checks it after the request's access rule; where it
// depends on the connection (unsent replies, queued requests, workers),
// the read path hands the bound to the connection and the queue.
//
// A bound never ends the process and never makes another client wait: at
// the bound a request is refused with the row's error reply (Reason EAGAIN)
// and an event, or the connection is paused or closed with an event. Two
// rows are held where their resource is made, the table saying how: a
// user's second waiting update run joins the first (the update queue), and
// a saved copy ends at its first failed write (the scan's copy).
//
// Memory is bounded in bytes per user without privileges and for all such
// users together (the client memory accountant, daemon/core/client_memory.h,
// sums every connection's read buffer, waiting requests, unsent replies and
// passed descriptors): the read path asks it once after each read, and a
// periodic check samples what grows while a connection is not read.
//
// A bound the whole scanner shares (connections, waiting requests, the
// door's events) keeps root's part: users without privileges have their
// own rows of it, per user and all together, which they reach first; at
// those only their own connections pause or close, their events wait.
//
// A new resource is one more row in resource_table.cpp and one more value
// of Resource.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "daemon/core/request_queue.h"
#include "platform/types.h"

class DaemonCon;
struct RequestCall;

enum class Resource : u8 {
  kUnsentReplies,      // bytes queued for a connection that it has not read
  kUnsentRepliesHard,  // the same, far above: the connection ends
  kQueuedRequests,     // requests read from a connection, not yet taken
  kUserQueuedRequests,   // the same, of one user's connections
  kUsersQueuedRequests,  // the same, of all bounded users' connections
  kOthersQueuedRequests, // the same, of the clients no user bound charges
  kConnections,          // connections open, whoever their peer
  kUserConnections,      // connections of one user that does not administer
  kUsersConnections,     // connections of all such users together
  kDoorEvents,           // events a client's messages make the scanner write
  kFrameLength,        // the length a frame of a bounded client announces
  kFrameTime,          // how long a started frame may take to finish
  kUserMemory,         // what one user's connections make the scanner keep
  kUsersMemory,        // the same, of all bounded users together
  kUserMemoryHard,     // one user's, far above: its heaviest connection ends
  kUsersMemoryHard,    // all bounded users', far above: the same
  kPassedFds,          // descriptors passed on a connection, not yet taken
  kUserPassedFds,      // descriptors one user's connections passed, held
  kUserWorkers,        // workers busy with one user's requests at a time
  kSharedWorkers,      // workers busy with all bounded users' requests
  kUserSessions,       // open scan sessions of one user
  kSharedSessions,     // open scan sessions of all bounded users
  kWatches,            // settings watches of one user
  kWatchPathLength,    // bytes of one watched settings path
  kWaitingUpdateRuns,  // update runs queued, not yet started, of one user
  kSavedCopy,          // a profile's saved copy of a scanned object
};

// What a row's bound counts.
enum class Unit : u8 {
  kBytes,
  kRequests,
  kWorkers,
  kSessions,
  kWatches,
  kDescriptors,
  kRuns,
  kMilliseconds,
  kConnections,
  kEventsPerMinute,  // per reason
};

// The row's scope: whom its bound counts against.
enum class BoundFor : u8 {
  kConnection,         // each client connection
  kUnprivilegedUser,   // each user whose clients hold no privilege
  kUnprivilegedUsers,  // all such users together
  kPeerUser,           // each peer user, privileged or not
  kScan,               // each scan
  kOtherClients,       // root, the agents and privileged clients together
  kScanner,            // every client together
};

enum class AtBound : u8 {
  kRequestRefused,     // the error reply of the row's event, Reason EAGAIN
  kReadingPaused,      // the connection is not read until it is back below
  kConnectionClosed,   // the connection ends
  kRequestWaits,       // the request stays queued; others are taken past it
  kRequestJoined,      // the request joins the waiting one; no event
  kCopyRemoved,        // the partial copy is removed, the scan answered as before
  kAcceptingPaused,    // no connection is accepted until one closes
  kEventHeldBack,      // counted, and written with the count a minute later
};

struct ResourceRow {
  Resource resource;
  u64 bound;
  Unit unit;
  BoundFor bound_for;
  AtBound at_bound;
  // The event written (and, for a refusal, the error reply's message).
  u32 event;
  // The most the row lets the whole scanner hold, in its unit: the bound
  // times the most holders its scope can have at once (a worker count
  // depends on the pools: 0).
  u64 worst_total;
};

// The row of resource (every value has one).
const ResourceRow &resource_row(Resource resource);
u64 resource_bound(Resource resource);

// Every row, in the order of Resource.
struct ResourceRows {
  const ResourceRow *first;
  size_t count;
  const ResourceRow *begin() const { return first; }
  const ResourceRow *end() const { return first + count; }
};
ResourceRows resource_rows();

// Whether the bounds of users apply to con's client: a peer that neither
// administers the scanner nor holds a privilege.
bool resource_bounded_client(DaemonCon *con);

// The dispatcher's check after the access rule: false when the request
// would take a resource over its bound; the refusal's error reply and event
// are then sent and the handler does not run.
bool resource_admits(const RequestCall &call);

// Applies the connection's bounds to a newly accepted client connection
// in the queue; a bounded client's memory counts from here on (paused at
// once while its user is held).
void resource_bound_connection(CRQueue *queue, DaemonCon *con);
// The longest frame con's client may send; a longer announced length ends
// the connection.
u32 resource_frame_max(DaemonCon *con);
// After a read of con, on the loop's thread: what its buffers hold counts
// against its user's budget, and the connections of users at a budget are
// paused, those back under half resumed.
void resource_check_memory(CRQueue *queue, DaemonCon *con);
// con ended (loop thread): its buffers no longer count once it goes.
void resource_release_connection(DaemonCon *con);
// The periodic check on the loop's thread: samples what bounded
// connections hold, ends those whose started frame is past its time and
// the heaviest one of a user (or of all users) far above the budget.
void resource_check_tick(CRQueue *queue);
// The interval of that check.
constexpr u64 kResourceCheckIntervalMs = 250;
// Whether an event of the door for reason, caused by uid's client, is to
// be written now: at most once a minute per reason and user, as the
// table's refusals (daemon/core/door_events.h).
bool resource_event_due(const char *reason, uid_t uid);
// The queue's share of the table: requests waiting per connection, workers
// per user and for all bounded users.
CRQueueUserBounds resource_queue_bounds();
// After a read of con: above the unsent-reply bound its reading pauses
// until half the bound is left.
void resource_check_unsent(CRQueue *queue, DaemonCon *con);
// The event of a connection that ended at the unsent-reply bound.
void resource_report_closed(DaemonCon *con);

// While it lives, the calling worker's object reads fail once con has
// ended: a scan whose requester has gone stops at its next read and frees
// its worker. None: nothing is watched.
class RequesterWatch {
 public:
  explicit RequesterWatch(DaemonCon *con);
  ~RequesterWatch();
  RequesterWatch(const RequesterWatch &) = delete;
  RequesterWatch &operator=(const RequesterWatch &) = delete;
};
