// Event classes (names in lines, syslog priorities, record severities),
// the class words of settings and the syslog facilities.
#include <syslog.h>

#include <cstring>

#include "platform/event_log.h"

namespace {

constexpr u32 kInvalidParamEvent = 0x1510007F;

struct ClassRow {
  u32 bit;
  const char *name;
  int priority;
};

// Rows run from the lowest bit to the highest; event_class_priority searches from the end and
// depends on that order.
constexpr ClassRow kClasses[] = {
    {EVENT_CLASS_ERROR, "error", LOG_ERR},
    {EVENT_CLASS_WARNING, "warning", LOG_WARNING},
    {EVENT_CLASS_SUMM, "summ", LOG_NOTICE},
    {EVENT_CLASS_SUMMALL, "summall", LOG_NOTICE},
    {EVENT_CLASS_PART, "part", LOG_NOTICE},
    {EVENT_CLASS_PARTALL, "partall", LOG_NOTICE},
    {EVENT_CLASS_INFO, "info", LOG_INFO},
    {EVENT_CLASS_DEBUG, "debug", LOG_DEBUG},
    {EVENT_CLASS_DEBUG_COMM, "debug_comm", LOG_DEBUG},
    {EVENT_CLASS_DEBUG_CONN, "debug_con", LOG_DEBUG},
    {EVENT_CLASS_DEBUG_TMPF, "debug_tmpf", LOG_DEBUG},
    // Kernel-extension debugging is meant to be seen.
    {EVENT_CLASS_DEBUG_KEXT, "debug_kext", LOG_WARNING},
};

// Given to class 0 and to values with only bits above 0xFFF; event_class_severity then maps it to
// EVENT_SEVERITY_NONE.
constexpr int kNoClassPriority = LOG_EMERG;

// Facilities of the settings index 1..19.
constexpr int kFacilityByIndex[] = {
    -1,         LOG_KERN,   LOG_KERN,   LOG_USER,   LOG_MAIL,   LOG_DAEMON, LOG_AUTH,
    LOG_SYSLOG, LOG_LPR,    LOG_NEWS,   LOG_UUCP,   LOG_CRON,   LOG_LOCAL0, LOG_LOCAL1,
    LOG_LOCAL2, LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
};

struct FacilityName {
  const char *name;
  int facility;
};

constexpr FacilityName kFacilityByName[] = {
    {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},
    {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"lpr", LOG_LPR},       {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
    {"cron", LOG_CRON},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

}  // namespace

// Some words stand for several classes: "summall" sets 0xC, so it also selects summ, and "partall"
// sets 0x30. The NULL row stops the search in syslog_class_parse.
const syslog_class_def syslog_class_defs[] = {
    {"error", 0x1},         {"warning", 0x2},      {"summall", 0xC},     {"summ", 0x4},
    {"partall", 0x30},      {"part", 0x10},        {"info", 0x40},       {"debug", 0x80},
    {"debug_comm", 0x100},  {"debug_conn", 0x200}, {"debug_tmpf", 0x400}, {"debug_kext", 0x800},
    {nullptr, 0},
};

const char *event_class_name(u32 cls) {
  if (cls == 0) return "none";
  for (const ClassRow &row : kClasses)
    if (row.bit == cls) return row.name;
  return "unknown";
}

int event_class_priority(u32 cls) {
  // The index is tested before it is decremented, so row 0 is visited and the unsigned value does
  // not wrap inside the loop. 0x880 meets 0x800 first and gives LOG_WARNING, not LOG_DEBUG.
  for (size_t i = sizeof kClasses / sizeof kClasses[0]; i-- > 0;)
    if (cls & kClasses[i].bit) return kClasses[i].priority;
  return kNoClassPriority;
}

u32 event_class_severity(u32 cls) {
  const int priority = event_class_priority(cls);
  // Smaller syslog priorities are more urgent, so the tests run from urgent to minor; LOG_NOTICE
  // and LOG_INFO both become EVENT_SEVERITY_INFO.
  if (priority < LOG_ERR) return EVENT_SEVERITY_NONE;
  if (priority == LOG_ERR) return EVENT_SEVERITY_ERROR;
  if (priority == LOG_WARNING) return EVENT_SEVERITY_WARNING;
  if (priority < LOG_DEBUG) return EVENT_SEVERITY_INFO;
  return EVENT_SEVERITY_DEBUG;
}

u32 syslog_class_parse(const char *setting, const char *list, const syslog_class_def *table) {
  u32 bits = 0;
  if (!list) return 0;
  for (const char *word = list; *word;) {
    const size_t len = strcspn(word, ":");
    if (len > 0) {
      // word is not terminated at len, so lengths are compared before memcmp; this also keeps
      // "err" from matching "error".
      const syslog_class_def *row = table;
      while (row->name && !(strlen(row->name) == len && memcmp(row->name, word, len) == 0)) row++;
      if (row->name) {
        bits |= row->bits;
      } else {
        EventLogArg param("Param", setting);
        event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kInvalidParamEvent, &param);
      }
    }
    word += len;
    // Only a colon is stepped over; at the terminator word stays put and the loop ends.
    // "error::warning" passes one empty word and gives 0x1 | 0x2 = 3.
    if (*word == ':') word++;
  }
  return bits;
}

int syslog_facility_by_index(u32 index) {
  // Index 0 is no facility, and the bound keeps 20 and above from reading past the table.
  if (index == 0 || index >= sizeof kFacilityByIndex / sizeof kFacilityByIndex[0]) return -1;
  return kFacilityByIndex[index];
}

// Matching is exact and case-sensitive, and name must not be NULL. Values are already shifted:
// "daemon" gives 24.
int syslog_facility_by_name(const char *name) {
  for (const FacilityName &row : kFacilityByName)
    if (strcmp(row.name, name) == 0) return row.facility;
  return -1;
}
