// The resource table's rows, the dispatcher's check of the bounds that
// depend on a request, and the bounds handed to each new connection.
#include "daemon/dispatch/resource_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/client_memory.h"
#include "daemon/core/connection_shares.h"
#include "daemon/core/door_events.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scan_sessions.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/dispatch/request_table.h"
#include "daemon/rpc/rpc_requests.h"
#include "daemon/update/requests/update_queue.h"
#include "engine/services/stream_services.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/jsonrpc_messages.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/event_rate_limit.h"
#include "platform/qor_sync.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kBoundReachedEvent = 0x1510007B;
constexpr u32 kSavedCopyWriteFailedEvent = 0x1510005E;

// Figures the bounds were chosen from:
// - a statistics reply is about 20 KiB, a status or support-form list a
//   few KiB, the largest frame 16 MiB; a client that reads keeps its unsent
//   bytes far below 256 KiB;
// - the largest request a client without privileges sends for a real
//   purpose is a scan naming a path, a display name and an argument of
//   PATH_MAX (4 KiB) each, with its profile, metadata list and engine block:
//   under 32 KiB. Its frames are bounded at four times that; a local peer
//   sends a frame of that size in well under a millisecond;
// - one connection's waiting requests are 32 at most, root's too, so at
//   the pause the replies still to come add about 32 statistics replies
//   (640 KiB): a client that reads never meets the hard bound of 32 MiB,
//   however many requests it sends without waiting;
// - a desktop user keeps a few connections with a few requests and replies
//   in flight: well under a MiB. Its budget of 16 MiB is a hundred frames
//   of the largest size; all bounded users together four users' budgets;
//   far above is twice the budget, what replies already asked for can add
//   after the pause;
// - the default pools are 2 fast, 2 shared and 4 normal workers: a user
//   holds 2, all bounded users half of the 6 that serve the normal list;
// - the session table has 1024 slots; a desktop user runs a few scans;
// - a settings path is a dotted key of well under a hundred bytes, and a
//   console watches a few dozen of them;
// - a request passes one descriptor; 8 waiting on a connection and 64 held
//   for one user cover every scan a user's 16 connections run at once.
constexpr u64 kMiB = 1u << 20;
// The connection table, and the share of it all bounded users hold.
constexpr u64 kConnectionSlots = 192;
constexpr u64 kUsersConnectionSlots = kConnectionSlots / ConnectionShares::kSharedPart;
// Waiting requests: root's part counts only the clients no user bound
// charges; a user's part holds its 16 connections' 32 requests each, twice;
// all users' part four users' worth. One read of 4 KiB may finish 170
// frames of 24 bytes past a part before its pause applies.
constexpr u64 kRequestsPerConnection = 32;
constexpr u64 kUserRequests = 1024;
constexpr u64 kUsersRequests = 4096;
constexpr u64 kOthersRequests = 0x20000;
constexpr u64 kFramesPerRead = 4096 / 24;
constexpr u64 kUserMemoryBytes = 16 * kMiB;
constexpr u64 kUsersMemoryBytes = 64 * kMiB;
constexpr u64 kUserSessionCount = 64;
constexpr u64 kUsersSessionCount = kScanSessionSlots / 2;
constexpr u64 kWatchCount = 64;
constexpr u64 kWatchPathBytes = 1024;
constexpr u64 kPassedFdsPerConnection = 8;
// The reasons of the door's events one user's clients can cause, each at
// most once a minute (door_events.h): KIND, OWN_USER, REQ, NOFD, BIG, FDS,
// SESSIONINTERRUPT, SESSIONS_FULL, ISPATHEXCLUDED, PASS_LOG, PFW_PROC_PATH,
// SCAN_PATH_AND_FD, RELATIVE_PATH, ALERTWIN, ACTIONWIN, FOREIGN_ANSWER and
// the ten of this table's refusals a user meets.
constexpr u64 kDoorEventReasons = 26;
constexpr ResourceRow kRows[] = {
    {Resource::kUnsentReplies, 256u << 10, Unit::kBytes, BoundFor::kConnection,
     AtBound::kReadingPaused, kBoundReachedEvent, (256u << 10) * kConnectionSlots},
    {Resource::kUnsentRepliesHard, 32 * kMiB, Unit::kBytes, BoundFor::kConnection,
     AtBound::kConnectionClosed, kBoundReachedEvent, 32 * kMiB * kConnectionSlots},
    {Resource::kQueuedRequests, kRequestsPerConnection, Unit::kRequests, BoundFor::kConnection,
     AtBound::kReadingPaused, kBoundReachedEvent,
     (kRequestsPerConnection + kFramesPerRead) * kConnectionSlots},
    {Resource::kUserQueuedRequests, kUserRequests, Unit::kRequests,
     BoundFor::kUnprivilegedUser, AtBound::kReadingPaused, kBoundReachedEvent,
     kUsersRequests + kFramesPerRead},
    {Resource::kUsersQueuedRequests, kUsersRequests, Unit::kRequests,
     BoundFor::kUnprivilegedUsers, AtBound::kReadingPaused, kBoundReachedEvent,
     kUsersRequests + kFramesPerRead},
    // At this bound every connection pauses: only the clients it counts
    // reach it.
    {Resource::kOthersQueuedRequests, kOthersRequests, Unit::kRequests,
     BoundFor::kOtherClients, AtBound::kReadingPaused, kBoundReachedEvent,
     kOthersRequests + kFramesPerRead},
    {Resource::kConnections, kConnectionSlots, Unit::kConnections, BoundFor::kScanner,
     AtBound::kAcceptingPaused, kBoundReachedEvent, kConnectionSlots},
    {Resource::kUserConnections, ConnectionShares::kPerUser, Unit::kConnections,
     BoundFor::kUnprivilegedUser, AtBound::kConnectionClosed, kBoundReachedEvent,
     kUsersConnectionSlots},
    {Resource::kUsersConnections, kUsersConnectionSlots, Unit::kConnections,
     BoundFor::kUnprivilegedUsers, AtBound::kConnectionClosed, kBoundReachedEvent,
     kUsersConnectionSlots},
    {Resource::kDoorEvents, 1, Unit::kEventsPerMinute, BoundFor::kUnprivilegedUser,
     AtBound::kEventHeldBack, 0, kDoorEventReasons},
    {Resource::kFrameLength, 128u << 10, Unit::kBytes, BoundFor::kConnection,
     AtBound::kConnectionClosed, kBoundReachedEvent, (128u << 10) * kUsersConnectionSlots},
    {Resource::kFrameTime, 10000, Unit::kMilliseconds, BoundFor::kConnection,
     AtBound::kConnectionClosed, kBoundReachedEvent, 10000},
    {Resource::kUserMemory, kUserMemoryBytes, Unit::kBytes, BoundFor::kUnprivilegedUser,
     AtBound::kReadingPaused, kBoundReachedEvent, kUsersMemoryBytes},
    {Resource::kUsersMemory, kUsersMemoryBytes, Unit::kBytes, BoundFor::kUnprivilegedUsers,
     AtBound::kReadingPaused, kBoundReachedEvent, kUsersMemoryBytes},
    {Resource::kUserMemoryHard, 2 * kUserMemoryBytes, Unit::kBytes, BoundFor::kUnprivilegedUser,
     AtBound::kConnectionClosed, kBoundReachedEvent, 2 * kUsersMemoryBytes},
    {Resource::kUsersMemoryHard, 2 * kUsersMemoryBytes, Unit::kBytes,
     BoundFor::kUnprivilegedUsers, AtBound::kConnectionClosed, kBoundReachedEvent,
     2 * kUsersMemoryBytes},
    {Resource::kPassedFds, kPassedFdsPerConnection, Unit::kDescriptors, BoundFor::kConnection,
     AtBound::kConnectionClosed, kBoundReachedEvent, kPassedFdsPerConnection * kConnectionSlots},
    {Resource::kUserPassedFds, 64, Unit::kDescriptors, BoundFor::kUnprivilegedUser,
     AtBound::kReadingPaused, kBoundReachedEvent,
     kPassedFdsPerConnection * kUsersConnectionSlots},
    {Resource::kUserWorkers, 2, Unit::kWorkers, BoundFor::kUnprivilegedUser,
     AtBound::kRequestWaits, kBoundReachedEvent, 0},
    // The bound is a divisor: the normal list's workers / 2, at least one.
    {Resource::kSharedWorkers, 2, Unit::kWorkers, BoundFor::kUnprivilegedUsers,
     AtBound::kRequestWaits, kBoundReachedEvent, 0},
    {Resource::kUserSessions, kUserSessionCount, Unit::kSessions, BoundFor::kUnprivilegedUser,
     AtBound::kRequestRefused, kBoundReachedEvent, kUsersSessionCount},
    {Resource::kSharedSessions, kUsersSessionCount, Unit::kSessions,
     BoundFor::kUnprivilegedUsers, AtBound::kRequestRefused, kBoundReachedEvent,
     kUsersSessionCount},
    // A user's watches go with its connections: at most one user per
    // connection of the users' share holds them.
    {Resource::kWatches, kWatchCount, Unit::kWatches, BoundFor::kUnprivilegedUser,
     AtBound::kRequestRefused, kBoundReachedEvent, kWatchCount * kUsersConnectionSlots},
    {Resource::kWatchPathLength, kWatchPathBytes, Unit::kBytes, BoundFor::kConnection,
     AtBound::kRequestRefused, kBoundReachedEvent,
     kWatchPathBytes * kWatchCount * kUsersConnectionSlots},
    // Held by the update queue: a second request of a user with a run
    // waiting joins that run.
    {Resource::kWaitingUpdateRuns, kUpdateRunsWaitingPerRequester, Unit::kRuns,
     BoundFor::kPeerUser, AtBound::kRequestJoined, 0,
     kUpdateRunsWaitingPerRequester * kConnectionSlots},
    // Held by the scan's copy: bound 0, no count of its own: only the data
    // the object holds is written (its holes stay holes), and the first
    // failed write ends the copy.
    {Resource::kSavedCopy, 0, Unit::kBytes, BoundFor::kScan, AtBound::kCopyRemoved,
     kSavedCopyWriteFailedEvent, 0},
};

// What a passed descriptor weighs in a user's budget: the kernel's open
// file and its slot in the table, rounded up.
constexpr u64 kPassedFdBytes = 1024;

constexpr bool rows_in_resource_order() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].resource) != i) return false;
  return true;
}
static_assert(rows_in_resource_order(), "one row per resource, in the order of Resource");

const char *resource_name(Resource resource) {
  switch (resource) {
    case Resource::kUnsentReplies:
    case Resource::kUnsentRepliesHard:
      return "UNSENT";
    case Resource::kQueuedRequests:
    case Resource::kUserQueuedRequests:
    case Resource::kUsersQueuedRequests:
    case Resource::kOthersQueuedRequests:
      return "QUEUED";
    case Resource::kConnections:
    case Resource::kUserConnections:
    case Resource::kUsersConnections:
      return "CONNECTIONS";
    case Resource::kDoorEvents:
      return "EVENTS";
    case Resource::kFrameLength:
      return "BIG";
    case Resource::kFrameTime:
      return "FRAME_TIME";
    case Resource::kUserMemory:
    case Resource::kUsersMemory:
      return "MEMORY";
    case Resource::kUserMemoryHard:
    case Resource::kUsersMemoryHard:
      return "MEMORY_CLOSED";
    case Resource::kPassedFds:
      return "FDS";
    case Resource::kUserPassedFds:
      return "USER_FDS";
    case Resource::kUserWorkers:
    case Resource::kSharedWorkers:
      return "WORKERS";
    case Resource::kUserSessions:
    case Resource::kSharedSessions:
      return "SESSIONS";
    case Resource::kWatches:
      return "WATCHES";
    case Resource::kWatchPathLength:
      return "WATCH_PATH";
    case Resource::kWaitingUpdateRuns:
      return "UPDATE_RUNS";
    case Resource::kSavedCopy:
      return "SAVED_COPY";
  }
  return "RESOURCE";
}

// The event of a bound reached by uid's client.
void report(Resource resource, uid_t uid) {
  if (!resource_event_due(resource_name(resource), uid)) return;
  const ResourceRow &row = resource_row(resource);
  const EventLogArg reason("Reason", resource_name(resource));
  const EventLogArg bound("Param", static_cast<u32>(row.bound));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, row.event, &reason, &bound);
}

bool refuse(const RequestCall &call, Resource resource) {
  report(resource, call.con->Identity().uid);
  const EventLogArgErrno reason("Reason", EAGAIN);
  daemon_reply_error(call.con, call.msg, resource_row(resource).event, &reason, nullptr);
  return false;
}

// Open sessions held by uid's bounded clients, and by all bounded clients.
std::pair<u32, u32> bounded_sessions(uid_t uid) {
  u32 own = 0, all = 0;
  qor_rwlock_rdlock(scan_sessions_lock);
  for (const ScanSessionSlot &slot : scan_sessions) {
    if (slot.use_count <= 0 || !slot.con || !resource_bounded_client(slot.con)) continue;
    ++all;
    if (slot.con->Identity().uid == uid) ++own;
  }
  qor_rwlock_unlock(scan_sessions_lock);
  return {own, all};
}

bool session_admitted(const RequestCall &call) {
  const auto held = bounded_sessions(call.con->Identity().uid);
  if (held.first >= resource_bound(Resource::kUserSessions))
    return refuse(call, Resource::kUserSessions);
  if (held.second >= resource_bound(Resource::kSharedSessions))
    return refuse(call, Resource::kSharedSessions);
  return true;
}

bool watch_admitted(const RequestCall &call) {
  u32 offset = 0;
  const char *path = daemon_msg_word(call.msg, 7, &offset) && offset != 0
                         ? daemon_msg_string(call.msg, offset)
                         : nullptr;
  // A missing path is the handler's to refuse.
  if (path && strnlen(path, resource_bound(Resource::kWatchPathLength) + 1) >
                  resource_bound(Resource::kWatchPathLength))
    return refuse(call, Resource::kWatchPathLength);
  if (rpc_callback_count_of_user(call.con->Identity().uid, resource_bounded_client) >=
      resource_bound(Resource::kWatches))
    return refuse(call, Resource::kWatches);
  return true;
}

Resource resource_of(MemoryBound bound) {
  switch (bound) {
    case MemoryBound::kUserBytes:
      return Resource::kUserMemory;
    case MemoryBound::kUsersBytes:
      return Resource::kUsersMemory;
    case MemoryBound::kUserDescriptors:
      return Resource::kUserPassedFds;
    case MemoryBound::kUserFarAbove:
      return Resource::kUserMemoryHard;
    case MemoryBound::kUsersFarAbove:
      return Resource::kUsersMemoryHard;
  }
  return Resource::kUserMemory;
}

ClientMemoryBounds memory_bounds() {
  ClientMemoryBounds bounds;
  bounds.user_bytes = resource_bound(Resource::kUserMemory);
  bounds.users_bytes = resource_bound(Resource::kUsersMemory);
  bounds.user_far_above = resource_bound(Resource::kUserMemoryHard);
  bounds.users_far_above = resource_bound(Resource::kUsersMemoryHard);
  bounds.user_descriptors = static_cast<u32>(resource_bound(Resource::kUserPassedFds));
  bounds.descriptor_bytes = kPassedFdBytes;
  return bounds;
}

// What con's buffers hold now, into its record.
void sample(DaemonCon *con) {
  client_memory().Sample(con->Number(), con->ReceivedStorage(), con->UnsentStorage(),
                         con->ReceivedFdCount());
}

void apply(CRQueue *queue, const MemoryChanges &changes) {
  for (LoopSocket *connection : changes.pause) queue->HoldForMemory(connection, true);
  for (LoopSocket *connection : changes.resume) queue->HoldForMemory(connection, false);
  for (const MemoryReport &reached : changes.reports) report(resource_of(reached.bound), reached.uid);
}

// Ends con as if its peer had closed it; the read path tells its owner.
void end_connection(DaemonCon *con) {
  if (con->IsClosed()) return;
  con->Ref();
  con->Close();
  con->Unref();
}

bool requester_gone(void *con) { return static_cast<DaemonCon *>(con)->PeerGone(); }

void release_output_hold(LoopSocket *connection, void *queue) {
  static_cast<CRQueue *>(queue)->ReleaseOutputHold(connection);
}

}  // namespace

const ResourceRow &resource_row(Resource resource) {
  return kRows[static_cast<size_t>(resource)];
}

u64 resource_bound(Resource resource) { return resource_row(resource).bound; }

ResourceRows resource_rows() { return {kRows, std::size(kRows)}; }

bool resource_bounded_client(DaemonCon *con) {
  return con && con->AccessLevel() == 0 && !peer_administers_scanner(con->Identity().uid);
}

bool resource_admits(const RequestCall &call) {
  if (!resource_bounded_client(call.con)) return true;
  switch (call.msg->id) {
    case IPC_MSG_SESSION_BEGIN:
      return session_admitted(call);
    case IPC_MSG_SUBSCRIBE:
      return watch_admitted(call);
    default:
      return true;
  }
}

void resource_bound_connection(CRQueue *queue, DaemonCon *con) {
  con->SetWriteLimit(resource_bound(Resource::kUnsentRepliesHard));
  con->SetReceivedFdLimit(static_cast<u32>(resource_bound(Resource::kPassedFds)));
  if (!resource_bounded_client(con)) return;
  static const bool bounds_set = [] {
    client_memory().SetBounds(memory_bounds());
    return true;
  }();
  (void)bounds_set;
  con->memory_charged = true;
  queue->BoundConnection(con);
  if (client_memory().Join(con->Number(), con->Identity().uid, con))
    queue->HoldForMemory(con, true);
}

u32 resource_frame_max(DaemonCon *con) {
  return con->memory_charged ? static_cast<u32>(resource_bound(Resource::kFrameLength))
                             : IPC_FRAME_MAX;
}

void resource_check_memory(CRQueue *queue, DaemonCon *con) {
  if (!con->memory_charged) return;
  sample(con);
  apply(queue, client_memory().Settle());
}

void resource_release_connection(DaemonCon *con) {
  if (con->memory_charged) client_memory().Close(con->Number());
}

void resource_check_tick(CRQueue *queue) {
  const u64 now = qor_clock_ms();
  std::vector<DaemonCon *> late;
  for (LoopSocket *connection : client_memory().OpenConnections()) {
    auto *con = static_cast<DaemonCon *>(connection);
    sample(con);
    if (con->frame_started_ms == 0) continue;
    // A frame's time runs only while its connection is read.
    if (!queue->Reads(con)) {
      con->frame_started_ms = now;
    } else if (now - con->frame_started_ms >= resource_bound(Resource::kFrameTime)) {
      late.push_back(con);
    }
  }
  apply(queue, client_memory().Settle());
  for (DaemonCon *con : late) {
    report(Resource::kFrameTime, con->Identity().uid);
    end_connection(con);
  }
  MemoryReport far;
  if (LoopSocket *heaviest = client_memory().FarAbove(&far)) {
    report(resource_of(far.bound), far.uid);
    end_connection(static_cast<DaemonCon *>(heaviest));
  }
}

bool resource_event_due(const char *reason, uid_t uid) { return door_event_due(reason, uid); }

CRQueueUserBounds resource_queue_bounds() {
  CRQueueUserBounds bounds;
  bounds.queued_per_connection = static_cast<u32>(resource_bound(Resource::kQueuedRequests));
  bounds.queued_per_user = static_cast<u32>(resource_bound(Resource::kUserQueuedRequests));
  bounds.shared_queued = static_cast<u32>(resource_bound(Resource::kUsersQueuedRequests));
  bounds.workers_per_user = static_cast<u32>(resource_bound(Resource::kUserWorkers));
  bounds.shared_workers_part = static_cast<u32>(resource_bound(Resource::kSharedWorkers));
  return bounds;
}

void resource_check_unsent(CRQueue *queue, DaemonCon *con) {
  const size_t bound = resource_bound(Resource::kUnsentReplies);
  if (con->PendingWriteBytes() <= bound) return;
  // Reading resumes once half the bound is left, on the loop's thread.
  if (con->NotifyWhenDrained(bound / 2, release_output_hold, queue)) queue->HoldForOutput(con);
}

void resource_report_closed(DaemonCon *con) {
  report(Resource::kUnsentRepliesHard, con->Identity().uid);
}

RequesterWatch::RequesterWatch(DaemonCon *con) {
  if (con) stream_read_stop_set(requester_gone, con);
}

RequesterWatch::~RequesterWatch() { stream_read_stop_set(nullptr, nullptr); }
