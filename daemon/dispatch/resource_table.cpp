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
#include <utility>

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
// - one connection's waiting requests are 32 at most, so at the pause the
//   replies still to come add about 32 statistics replies (640 KiB), and a
//   user's whole share of connections stays near 16 MiB;
// - the default pools are 2 fast, 2 shared and 4 normal workers: a user
//   holds 2, all bounded users half of the 6 that serve the normal list;
// - the session table has 1024 slots; a desktop user runs a few scans;
// - a settings path is a dotted key of well under a hundred bytes, and a
//   console watches a few dozen of them.
constexpr ResourceRow kRows[] = {
    {Resource::kUnsentReplies, 256u << 10, BoundFor::kConnection, AtBound::kReadingPaused,
     kBoundReachedEvent},
    {Resource::kUnsentRepliesHard, 32u << 20, BoundFor::kConnection,
     AtBound::kConnectionClosed, kBoundReachedEvent},
    {Resource::kQueuedRequests, 32, BoundFor::kConnection, AtBound::kReadingPaused,
     kBoundReachedEvent},
    {Resource::kUserWorkers, 2, BoundFor::kUnprivilegedUser, AtBound::kRequestWaits,
     kBoundReachedEvent},
    // The bound is a divisor: the normal list's workers / 2, at least one.
    {Resource::kSharedWorkers, 2, BoundFor::kUnprivilegedUsers, AtBound::kRequestWaits,
     kBoundReachedEvent},
    {Resource::kUserSessions, 64, BoundFor::kUnprivilegedUser, AtBound::kRequestRefused,
     kBoundReachedEvent},
    {Resource::kSharedSessions, kScanSessionSlots / 2, BoundFor::kUnprivilegedUsers,
     AtBound::kRequestRefused, kBoundReachedEvent},
    {Resource::kWatches, 64, BoundFor::kUnprivilegedUser, AtBound::kRequestRefused,
     kBoundReachedEvent},
    {Resource::kWatchPathLength, 1024, BoundFor::kConnection, AtBound::kRequestRefused,
     kBoundReachedEvent},
    // Held by the update queue: a second request of a user with a run
    // waiting joins that run.
    {Resource::kWaitingUpdateRuns, kUpdateRunsWaitingPerRequester, BoundFor::kPeerUser,
     AtBound::kRequestJoined, 0},
    // Held by the scan's copy: bound 0, no count of its own: only the data
    // the object holds is written (its holes stay holes), and the first
    // failed write ends the copy.
    {Resource::kSavedCopy, 0, BoundFor::kScan, AtBound::kCopyRemoved, kSavedCopyWriteFailedEvent},
};

constexpr bool rows_in_resource_order() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].resource) != i) return false;
  return true;
}
static_assert(rows_in_resource_order(), "one row per resource, in the order of Resource");

// A refusal is written as an event at most once a minute per resource and
// user, so that a flood of refused requests does not flood the log.
constexpr u64 kReportIntervalMs = 60000;

bool report_now(Resource resource, uid_t uid) {
  static std::mutex lock;
  static std::map<std::pair<Resource, uid_t>, EventRateLimit> limits;
  EventRateLimit *limit;
  {
    std::lock_guard<std::mutex> hold(lock);
    limit = &limits.try_emplace(std::make_pair(resource, uid), kReportIntervalMs).first->second;
  }
  return limit->Occur(qor_clock_ms()) != 0;
}

const char *resource_name(Resource resource) {
  switch (resource) {
    case Resource::kUnsentReplies:
    case Resource::kUnsentRepliesHard:
      return "UNSENT";
    case Resource::kQueuedRequests:
      return "QUEUED";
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
  if (!report_now(resource, uid)) return;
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

void resource_bound_connection(DaemonCon *con) {
  con->SetWriteLimit(resource_bound(Resource::kUnsentRepliesHard));
}

CRQueueUserBounds resource_queue_bounds() {
  CRQueueUserBounds bounds;
  bounds.queued_per_connection = static_cast<u32>(resource_bound(Resource::kQueuedRequests));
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
