// Set-up of the process event log: its settings record, the per-thread
// records, and opening syslog.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_thread.h"
#include "platform/strformat.h"

// The values go by position, so adding or moving a field in event_log_settings means changing this
// list too.
event_log_settings log_zorvs_s = {1, 0x2000118, 0, 0xFFFFFFFF, 0, 0, nullptr, nullptr};
// Held around openlog and closelog and while syslog_ident is rewritten.
pthread_mutex_t SysLogMtx = PTHREAD_MUTEX_INITIALIZER;
// Null until event_log_init has succeeded.
EventLogBase *zorv_event_log = nullptr;

namespace {

constexpr u32 kKeyFailedEvent = 0x151000FD;
constexpr u32 kInvalidParamEvent = 0x1510007F;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
// An index for syslog_facility_by_index, not a facility value; it yields LOG_DAEMON, which is 24.
constexpr u32 kDaemonFacilityIndex = 5;

EventLogUnix unix_log;
pthread_key_t record_key;
// While this is false, threads have no record: event_thread_record_get returns null and
// event_log_set_forwarding aborts.
bool initialised = false;
// Static because openlog keeps the pointer instead of copying the string, so the buffer has to
// outlive the call.
char syslog_ident[64];
thread_local bool record_failed = false;

void lock_syslog() {
  if (pthread_mutex_lock(&SysLogMtx) != 0) abort();
}
void unlock_syslog() {
  if (pthread_mutex_unlock(&SysLogMtx) != 0) abort();
}

// Reads log_zorvs_s.facility, so callers store the new facility first. With LOG_NDELAY the
// connection is opened here and not at the first message.
void open_syslog(const char *ident, event_record_callback callback) {
  lock_syslog();
  if (ident)
    StrPrintf(syslog_ident, sizeof syslog_ident, "trov_%s", ident);
  else
    StrPrintf(syslog_ident, sizeof syslog_ident, "trov");
  openlog(syslog_ident, LOG_PID | LOG_CONS | LOG_NDELAY, static_cast<int>(log_zorvs_s.facility));
  if (log_zorvs_s.close_after_write) closelog();
  unlock_syslog();
  log_zorvs_s.syslog_enabled = 1;
  log_zorvs_s.record_callback = callback;
}

void report_bad_facility() {
  EventLogArg param("Param", "syslog_facility");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInvalidParamEvent, &param);
}

}  // namespace

u32 event_log_get_app_id() { return log_zorvs_s.app_id; }

// The whole value is compared, not single bits: exactly EVENT_SEVERITY_WARNING gives a warning,
// and anything else, info included, is written as an error. The cast is there because the
// severities are unsigned and may have the top bit set.
void EventLogUnix::Write(int severity_flags, u32 event_id, const EventLogArgBase *a1,
                         const EventLogArgBase *a2, const EventLogArgBase *a3,
                         const EventLogArgBase *a4, const EventLogArgBase *a5,
                         const EventLogArgBase *a6, const EventLogArgBase *a7) {
  const u32 cls = static_cast<u32>(severity_flags) == EVENT_SEVERITY_WARNING ? EVENT_CLASS_WARNING
                                                                             : EVENT_CLASS_ERROR;
  event_log_write(EVENT_TARGETS_WRITER, cls, event_id, a1, a2, a3, a4, a5, a6, a7);
}

EventLogUnix::~EventLogUnix() = default;

// Later calls return at once. If the key can't be made, the event goes straight to
// event_log_write, since zorv_event_log is still null, and the process ends without running exit
// handlers.
void event_log_init() {
  if (initialised) return;
  // free runs on a thread's record when that thread exits, so the records have to come from malloc
  // or calloc.
  const int rc = pthread_key_create(&record_key, free);
  if (rc != 0) {
    EventLogArgErrno reason("Reason", rc);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kKeyFailedEvent, &reason);
    _exit(71);
  }
  initialised = true;
  zorv_event_log = &unix_log;
}

// Init leaves the settings alone, so both outputs are cleared here; the callbacks and the class
// mask stay as they were.
void event_log_init_quiet() {
  event_log_init();
  log_zorvs_s.stderr_enabled = 0;
  log_zorvs_s.syslog_enabled = 0;
}

// Returns the calling thread's record, made on first use. The result is null before
// event_log_init, and also while a failure to make the record is being reported; callers have to
// allow for both.
event_thread_record *event_thread_record_get() {
  if (!initialised) return nullptr;
  auto *rec = static_cast<event_thread_record *>(pthread_getspecific(record_key));
  if (rec || record_failed) return rec;
  rec = static_cast<event_thread_record *>(calloc(1, sizeof *rec));
  if (!rec || pthread_setspecific(record_key, rec) != 0) {
    // Reported without a record: the report itself must not come back here.
    record_failed = true;
    free(rec);
    EventLogArgNull none;
    zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), kOutOfMemoryEvent, &none, &none,
                          &none, &none, &none, &none, &none);
    abort();
  }
  // Pid 1234 (0x4D2) gives 0x4D20000. The tag is worked out once per record, so a forked child
  // keeps its parent's tag until it sets another.
  rec->tag = static_cast<u64>(getpid()) << 16;
  rec->forwarding = 1;
  return rec;
}

u64 event_log_get_thread_tag() {
  const event_thread_record *rec = event_thread_record_get();
  return rec ? rec->tag : 0;
}

// Without a record the tag is dropped silently, unlike event_log_set_forwarding, which aborts.
void event_log_set_thread_tag(u64 tag) {
  if (event_thread_record *rec = event_thread_record_get()) rec->tag = tag;
}

void event_log_set_forwarding(u8 on) {
  event_thread_record *rec = event_thread_record_get();
  if (!rec) abort();
  rec->forwarding = on;
}

// The facility is checked before anything is stored, so a bad index leaves settings, connection
// and callback as they were.
void event_log_open(const char *ident, u32 facility_index, u32 class_flags,
                    event_record_callback callback) {
  const int facility = syslog_facility_by_index(facility_index);
  if (facility < 0) {
    report_bad_facility();
    return;
  }
  log_zorvs_s.facility = static_cast<u32>(facility);
  log_zorvs_s.class_mask = class_flags & EVENT_CLASS_ALL;
  open_syslog(ident, callback);
}

void event_log_open_daemon(const char *ident, u32 class_flags, event_record_callback callback) {
  event_log_open(ident, kDaemonFacilityIndex, class_flags, callback);
}

// Null names abort. "none" turns syslog off and keeps facility, mask and callbacks; an unknown
// facility is reported and changes nothing, as in event_log_open.
void event_log_open_by_name(const char *ident, const char *facility, const char *class_list,
                            event_record_callback callback) {
  if (!facility || !class_list) abort();
  if (strcmp(facility, "none") == 0) {
    log_zorvs_s.syslog_enabled = 0;
    return;
  }
  const int value = syslog_facility_by_name(facility);
  if (value < 0) {
    report_bad_facility();
    return;
  }
  log_zorvs_s.facility = static_cast<u32>(value);
  log_zorvs_s.class_mask = syslog_class_parse("syslog_class", class_list, syslog_class_defs);
  open_syslog(ident, callback);
}

// The app id and the thread records are kept. Syslog is on again although the connection has just
// been closed: syslog() opens one itself when a message is written.
void event_log_defaults() {
  lock_syslog();
  closelog();
  unlock_syslog();
  log_zorvs_s.text_callback = nullptr;
  log_zorvs_s.record_callback = nullptr;
  log_zorvs_s.close_after_write = 0;
  log_zorvs_s.stderr_enabled = 0;
  log_zorvs_s.class_mask = EVENT_CLASS_ERROR | EVENT_CLASS_WARNING;
  log_zorvs_s.facility = LOG_DAEMON;
  log_zorvs_s.syslog_enabled = 1;
}
