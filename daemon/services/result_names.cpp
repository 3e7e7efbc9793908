// The constant tables behind the daemon's result names and code lookups.
#include "daemon/services/result_names.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/event_log.h"

namespace {

// Translates daemon codes into fixed texts and texts back into codes by searching small constant
// tables. The status, action and access names share name_of and fall back to this text, whereas
// the proxy lookups signal a miss with null or 0. Two functions reach beyond the tables:
// av_status_from_engine writes an event for a class it does not know, and gai_error_to_event reads
// errno for a system error.
constexpr const char *kUnknown = "unknown";

struct CodeName {
  int code;
  const char *name;
};

// N is deduced from the array, so a new row is searched without a count to update. The first
// matching row wins, and the result is a string literal the caller must not free.
template <size_t N>
const char *name_of(const CodeName (&table)[N], int code) {
  for (const CodeName &row : table)
    if (row.code == code) return row.name;
  return kUnknown;
}

const CodeName kAvStatus[] = {
    {100, "clean (unused)"}, {200, "clean"},       {201, "clean (cleaned)"},
    {202, "clean (deleted)"}, {203, "excluded"},   {300, "infected"},
    {400, "not scanned"},     {500, "not scanned (daemon error)"},
};
const CodeName kAsStatus[] = {
    {100, "ok (unused)"}, {200, "ok"},   {201, "ok (hold)"},
    {300, "spam"},        {400, "not scanned (timeout)"}, {500, "not scanned (error)"},
};
const CodeName kActionResult[] = {
    {0, "accepted"}, {1, "deferred"}, {2, "discarded"}, {3, "rejected"}};
const CodeName kFileAccessKind[] = {{0x20, "open"}, {0x40, "create"}, {0x80, "exec"}};
// The position is the code: outcome 5 gives "infected". An entry inserted in the middle would
// rename all those after it.
const char *const kScanOutcome[] = {"unknown", "I/O error", "daemon error",
                                    "forced", "deleted", "infected",
                                    "anti-virus not scanned", "forced", "spam",
                                    "anti-spam not scanned"};

struct ProxyComponent {
  const char *group;
  const char *name;
  int id;
};
// Row order matters within a group: proxy_group_first_id returns the first match, 0x2030101 for
// "proxy_web".
const ProxyComponent kProxyComponents[] = {
    {"proxy_web", "proxy_http", 0x2030101},
    {"proxy_web", "proxy_ftp", 0x2030102},
    {"proxy_email", "proxy_pop3", 0x202010A},
    {"proxy_email", "proxy_imap", 0x202010B},
};

struct GaiEvent {
  int error;
  u32 event;
};
const GaiEvent kGaiEvents[] = {
    {EAI_BADFLAGS, 0x15100119}, {EAI_NONAME, 0x1510011A},     {EAI_AGAIN, 0x14100010},
    {EAI_FAIL, 0x1510011B},     {EAI_NODATA, 0x1510011F},     {EAI_FAMILY, 0x1510011C},
    {EAI_SOCKTYPE, 0x1510011D}, {EAI_SERVICE, 0x1510011E},    {EAI_ADDRFAMILY, 0x15100120},
    {EAI_MEMORY, 0x14100002},   {EAI_OVERFLOW, 0x14100043},   {EAI_INPROGRESS, 0x15100121},
    {EAI_CANCELED, 0x1410005C}, {EAI_ALLDONE, 0x15100122},    {EAI_INTR, 0x14100011},
    {EAI_IDN_ENCODE, 0x15100123},
};
constexpr u32 kUnknownErrorEvent = 0x14100001;
constexpr u32 kUnknownEngineClassEvent = 0x1510007F;

}  // namespace

const char *av_status_name(int status) { return name_of(kAvStatus, status); }
const char *as_status_name(int status) { return name_of(kAsStatus, status); }
const char *action_result_name(int action) { return name_of(kActionResult, action); }
const char *file_access_kind_name(int kind) { return name_of(kFileAccessKind, kind); }

const char *scan_outcome_name(unsigned outcome) {
  // A negative int passed here converts to a huge unsigned value, so this one comparison rejects
  // both ends of the range.
  return outcome < sizeof kScanOutcome / sizeof kScanOutcome[0] ? kScanOutcome[outcome] : kUnknown;
}

// The match is exact and case-sensitive, so null, an empty text and "Accept" all end as 3, which
// action_result_name calls "rejected".
int action_result_from_text(const char *text) {
  if (!text) return 3;
  if (strcmp(text, "accept") == 0 || strcmp(text, "scan") == 0) return 0;
  if (strcmp(text, "defer") == 0) return 1;
  if (strcmp(text, "discard") == 0) return 2;
  return 3;
}

int av_status_from_engine(int engine_class, int detail) {
  switch (engine_class) {
    case 0:
      // The detail counts only for class 0; a detail of 3 still gives 200.
      return detail == 1 ? 201 : detail == 2 ? 202 : 200;
    case 10:
      return 300;
    case 100:
    // Shares the result of class 100 and, unlike the default branch, raises no event.
    case -1:
      return 400;
    default: {
      // An engine that answers with a class we do not know has not scanned
      // the object as far as we can tell; the daemon goes on.
      EventLogArg param("Param", "engine result class");
      EventLogArg value("Value", engine_class);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kUnknownEngineClassEvent, &param,
                      &value);
      // Returning 400 keeps an unknown class from passing as one of the clean statuses.
      return 400;
    }
  }
}

// A miss is null here, not "unknown", so a caller has to test the result before printing it.
const char *id_name_lookup(int id) {
  for (const ProxyComponent &c : kProxyComponents)
    if (c.id == id) return c.name;
  return nullptr;
}

const char *proxy_group_of_id(int id) {
  for (const ProxyComponent &c : kProxyComponents)
    if (c.id == id) return c.group;
  return nullptr;
}

// As 0 means a miss, no row of the table may carry the id 0; proxy_component_known relies on this
// too.
int proxy_component_id(const char *name) {
  if (!name) return 0;
  for (const ProxyComponent &c : kProxyComponents)
    if (strcmp(c.name, name) == 0) return c.id;
  return 0;
}

bool proxy_component_known(const char *name) { return proxy_component_id(name) != 0; }

int proxy_group_first_id(const char *group) {
  if (!group) return 0;
  for (const ProxyComponent &c : kProxyComponents)
    if (strcmp(c.group, group) == 0) return c.id;
  return 0;
}

bool proxy_is_group_name(const char *text) {
  // The group names are spelled out apart from kProxyComponents, so a new group has to be added in
  // both places.
  return text && (strcmp(text, "proxy_web") == 0 || strcmp(text, "proxy_email") == 0);
}

bool proxy_is_proxy_name(const char *text) { return text && strcmp(text, "proxy") == 0; }

u32 gai_error_to_event(int error) {
  // Reads errno as it stands at the call, so the caller must make no call that could change it
  // between the failed lookup and this one.
  if (error == EAI_SYSTEM) return qor_errno_to_event_id(errno);
  for (const GaiEvent &row : kGaiEvents)
    if (row.error == error) return row.event;
  // Also the answer for 0, which is no error at all.
  return kUnknownErrorEvent;
}
