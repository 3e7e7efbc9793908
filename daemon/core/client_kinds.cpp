// The client-kind table. Agents that steer management, file coordination or
// the logs must run as root or as the configured user, like the other
// agents started by the daemon.
#include "daemon/core/client_kinds.h"

namespace {

// Describes the kinds of client in one constant table and finds a kind by its numeric id. Both
// lookups are plain scans over that table, and the name lookup is built on the other one. What
// they return points to static data, so it stays valid for the life of the process and is never
// freed. Nothing here changes at run time, so the lookups need no lock.
constexpr u32 kText = CLIENT_KIND_DETECTION_TEXT;

}  // namespace

// The row with the null name must stay last, as it is the only thing that ends the scan. The id is
// the key and the name is not: "sci" and "sva" each stand in two rows with different ids. Should
// two rows share an id, the lookup would reach only the first.
const ClientKind client_kinds[] = {
    {"quar", 0x200050F, nullptr, 0, 0, CLIENT_STATS_NONE, false},
    {"wwwi", 0x200050E, nullptr, 0, 0, CLIENT_STATS_WEB, true},
    {"ctl", CLIENT_ID_CTL, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"status", 0x2000605, nullptr, 0, 0, CLIENT_STATS_NONE, false},
    {"gui", CLIENT_ID_GUI, nullptr, 0, kText, CLIENT_STATS_DESKTOP, false},
    {"sci", 0x2000100, nullptr, 0, kText, CLIENT_STATS_DESKTOP, false},
    {"sci", 0x2000119, nullptr, 0, kText, CLIENT_STATS_DESKTOP, false},
    {"mda", 0x2000106, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"cli", 0x2000101, nullptr, 0, kText, CLIENT_STATS_NONE, false},
    {"pipe", 0x2000108, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"smtp", 0x200010B, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"smfi", 0x200010A, nullptr, 0, 0, CLIENT_STATS_MAIL, true},
    {"zmfi", 0x200010D, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"cgp", 0x2000111, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"pop3", 0x2000109, nullptr, 0, 0, CLIENT_STATS_MAIL, true},
    {"imap", 0x2000105, nullptr, 0, 0, CLIENT_STATS_MAIL, true},
    {"gwia", 0x2000113, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"fac", CLIENT_ID_FAC, nullptr, 0, 0, CLIENT_STATS_ONACCESS, true},
    {"ssfi", 0x200010C, nullptr, 0, 0, CLIENT_STATS_MAIL, false},
    {"http", 0x2000104, nullptr, 0, 0, CLIENT_STATS_WEB, true},
    {"ftp", 0x2000103, nullptr, 0, 0, CLIENT_STATS_WEB, true},
    {"icap", 0x200010E, nullptr, 0, 0, CLIENT_STATS_WEB, true},
    {"mird", 0x2000401, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"mac", CLIENT_ID_MAC, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"proxy", CLIENT_ID_PROXY, nullptr, 0, 0, CLIENT_STATS_WEB, true},
    {"sva", 0x2000116, nullptr, 0, 0, CLIENT_STATS_ONACCESS, true},
    {"sva", 0x2000117, nullptr, 0, 0, CLIENT_STATS_ONACCESS, true},
    {"pfw", CLIENT_ID_PFW, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"daemon", CLIENT_ID_DAEMON, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"pnx", CLIENT_ID_PNX, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"uninstaller", 0x2000601, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"mdm", CLIENT_ID_MDM, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"zalg2", CLIENT_ID_ZALG2, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"scache", CLIENT_ID_SCACHE, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"syscon", CLIENT_ID_SYSCON, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"mdm_listener", 0x2000602, nullptr, 0, 0, CLIENT_STATS_NONE, true},
    {"coordinator", CLIENT_ID_COORDINATOR, nullptr, 0, 0, CLIENT_STATS_ONACCESS, true},
    {nullptr, 0, nullptr, 0, 0, CLIENT_STATS_NONE, false},
};

const ClientKind *client_kind_find(u32 client_id) {
  // For 0x2000119 the scan passes the first "sci" row, whose id is 0x2000100, and returns the
  // second. The closing row's id of 0 is never compared, because the loop stops at its null name.
  for (const ClientKind *kind = client_kinds; kind->name; ++kind)
    if (kind->client_id == client_id) return kind;
  return nullptr;
}

const char *client_kind_name(u32 client_id) {
  const ClientKind *kind = client_kind_find(client_id);
  // Never null, so the result can go straight into a message. A name does not lead back to one id:
  // 0x2000116 and 0x2000117 both give "sva".
  return kind ? kind->name : "unknown";
}
