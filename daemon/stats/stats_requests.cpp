// STATS and STATS_ALL: the counters of one or several scanners, and their
// clearing.
#include "daemon/stats/stats_requests.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/stats/statistics.h"
#include "platform/buffer.h"
#include "platform/event_log_args.h"
#include "platform/oom.h"
#include "platform/stats_block.h"

namespace {

// Both handlers follow one path: check the message length, then the right to clear, then the
// selector in word 6, and only then call stats_collect and answer on the same connection. A
// refused request therefore clears nothing. STATS appends counters and name as a variable payload,
// while STATS_ALL copies each collected scanner into one fixed block.
constexpr u32 kStatsType = 15;
constexpr u32 kStatsAllType = 16;
constexpr u32 kBadRequestEvent = 0x1510007B;
// Eight words of four bytes, so word 7, the last one the handlers read, lies inside the message.
constexpr u32 kMinLength = 32;
// Nine header words of four bytes; payload offsets count from the start of the message, so the
// first payload byte is at 36.
constexpr u32 kReplyHeader = 36;
// Only STATS tests this single bit of word 7; STATS_ALL clears on any nonzero value there.
constexpr u32 kClearBit = 0x10000;

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kBadRequestEvent, &reason, nullptr);
}

void refuse_clearing(DaemonCon *con, const IpcMessageHeader *msg) {
  const EventLogArgErrno reason("Reason", EPERM);
  daemon_reply_error(con, msg, kBadRequestEvent, &reason, nullptr);
}

// Which scanners a STATS_ALL selection collects, and whether the total is
// computed.
struct Selection {
  bool scanner[STATS_SCANNERS];
  bool total;
};
// The row is the selection from word 6 and the column the scanner number. Rows 0 and 5 differ only
// in scanner 3.
const Selection kSelections[] = {
    {{true, true, true, false, true}, true},     {{true, false, false, false, false}, false},
    {{false, true, false, false, false}, false}, {{false, false, true, false, false}, false},
    {{false, false, false, false, true}, false}, {{true, true, true, true, true}, true},
};

}  // namespace

void stats_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kMinLength) return refuse(con, msg, "STATS");
  const u32 scanner = ipc_msg_word(msg, 6);
  const bool clear = ipc_msg_word(msg, 7) & kClearBit;
  // Comes before the range check, so clearing an unknown scanner without privilege gets EPERM. A
  // null connection counts as unprivileged.
  if (clear && (!con || con->AccessLevel() == 0)) return refuse_clearing(con, msg);
  if (scanner >= STATS_SCANNERS) return refuse(con, msg, "STATS");

  u64 counters[STATS_COUNTERS];
  char name[STATS_LAST_NAME_SIZE];
  stats_collect(static_cast<int>(scanner), clear, counters, name, sizeof name);
  buffer *body = BufferNew(sizeof counters + sizeof name);
  if (!body) qor_out_of_memory();
  const u32 counters_at = ipc_payload_add(kReplyHeader, body, counters, sizeof counters);
  // An empty name adds no payload and is reported as offset 0.
  const u32 name_at = name[0] ? ipc_payload_add_string(kReplyHeader, body, name) : 0;
  u32 header[9] = {kReplyHeader, kStatsType, msg->sender_value, 0, 0, 0, scanner, counters_at,
                   name_at};
  daemon_send_buffer(con, kStatsType, msg->sender_value, header, body);
  BufferFree(body);
}

void stats_all_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kMinLength) return refuse(con, msg, "STATS_ALL");
  const u32 selection = ipc_msg_word(msg, 6);
  const bool clear = ipc_msg_word(msg, 7) != 0;
  if (clear && (!con || con->AccessLevel() == 0)) return refuse_clearing(con, msg);
  if (selection >= sizeof kSelections / sizeof kSelections[0])
    return refuse(con, msg, "STATS_ALL");

  std::unique_ptr<stats_block> block(new stats_block);
  // Sections that are not chosen go out as zeros.
  memset(block.get(), 0, sizeof *block);
  std::unique_ptr<char[]> name(new char[STATS_LAST_NAME_SIZE]);
  const Selection &chosen = kSelections[selection];
  for (int i = 0; i < STATS_SCANNERS; ++i) {
    if (!chosen.scanner[i]) continue;
    u64 counters[STATS_COUNTERS];
    stats_collect(i, clear, counters, name.get(), STATS_LAST_NAME_SIZE);
    stats_section_set(block.get(), i, counters, name.get());
  }
  // Must follow the loop, because the total is computed from the filled block.
  if (chosen.total) stats_total_recompute(block.get());
  u32 header[9] = {kReplyHeader, kStatsAllType, msg->sender_value, 0, 0, 0, selection,
                   kReplyHeader, sizeof(stats_block)};
  daemon_send(con, kStatsAllType, msg->sender_value, header, block.get(), sizeof(stats_block));
}
