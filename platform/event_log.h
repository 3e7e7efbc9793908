// The process event log: events (an event id with named arguments, or a
// text line) with a class and a set of targets, delivered to standard error,
// the daemon's event queue, syslog and the process's callbacks.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstddef>

#include "platform/buffer.h"
#include "platform/event_log_args.h"
#include "platform/types.h"

// Classes: one bit each.
enum : u32 {
  EVENT_CLASS_ERROR = 0x1,
  EVENT_CLASS_WARNING = 0x2,
  EVENT_CLASS_SUMM = 0x4,
  EVENT_CLASS_SUMMALL = 0x8,
  EVENT_CLASS_PART = 0x10,
  EVENT_CLASS_PARTALL = 0x20,
  EVENT_CLASS_INFO = 0x40,
  EVENT_CLASS_DEBUG = 0x80,
  EVENT_CLASS_DEBUG_COMM = 0x100,
  EVENT_CLASS_DEBUG_CONN = 0x200,
  EVENT_CLASS_DEBUG_TMPF = 0x400,
  EVENT_CLASS_DEBUG_KEXT = 0x800,
  EVENT_CLASS_ALL = 0xFFF,
};

// Targets of an event.
enum : u32 {
  EVENT_TARGET_STDERR = 0x1,
  EVENT_TARGET_STORE = 0x2,     // the daemon keeps the record in its event store
  EVENT_TARGET_SYSLOG = 0x4,
  EVENT_TARGET_CALLBACK = 0x8,  // the text callback
  EVENT_TARGET_PASS = 0x10,     // handed on unchanged
  EVENT_TARGETS_WRITER = 15,    // what ordinary writers use
  EVENT_TARGETS_NO_STORE = 13,  // events about the event queue itself
};

// Record severity flags.
enum : u32 {
  EVENT_SEVERITY_NONE = 0xC0000000,
  EVENT_SEVERITY_ERROR = 0x80000000,
  EVENT_SEVERITY_WARNING = 0x40000000,
  EVENT_SEVERITY_INFO = 0x10000000,
  EVENT_SEVERITY_DEBUG = 0,
};

using event_text_callback = long (*)(const char *text);
using event_record_callback = void (*)(u32 targets, u32 cls, const void *record, size_t length,
                                       const char *text);

// Settings of the process log. The library's initial values are those of the
// scan-cache server; the other programs set theirs at the start of main.
struct event_log_settings {
  u32 stderr_enabled;
  u32 app_id;  // stamped into every record; 0 keeps the daemon from storing them
  u32 syslog_enabled;
  u32 facility;    // already shifted (24 = daemon); 0xFFFFFFFF until opened
  u32 class_mask;  // classes that go beyond standard error
  u32 close_after_write;
  event_text_callback text_callback;
  event_record_callback record_callback;  // sees every record passing the mask
};
static_assert(sizeof(event_log_settings) == 40, "settings record layout");

extern event_log_settings log_zorvs_s;
// Serialises syslog writes (and the closelog after them).
extern pthread_mutex_t SysLogMtx;

u32 event_log_get_app_id();

// Whether an event of class cls for targets reaches any sink: standard error
// or, through the class mask, the others. Callers skip building an event no
// sink takes.
bool event_log_class_wanted(u32 targets, u32 cls);

class EventLogBase {
 public:
  virtual void Write(int severity_flags, u32 event_id, const EventLogArgBase *a1,
                     const EventLogArgBase *a2, const EventLogArgBase *a3,
                     const EventLogArgBase *a4, const EventLogArgBase *a5,
                     const EventLogArgBase *a6, const EventLogArgBase *a7) = 0;
  virtual ~EventLogBase() = default;
};

// Writes with targets 15: class warning for exactly 0x40000000, else error.
class EventLogUnix : public EventLogBase {
 public:
  void Write(int severity_flags, u32 event_id, const EventLogArgBase *a1,
             const EventLogArgBase *a2, const EventLogArgBase *a3, const EventLogArgBase *a4,
             const EventLogArgBase *a5, const EventLogArgBase *a6,
             const EventLogArgBase *a7) override;
  ~EventLogUnix() override;
};

// The process event log; NULL until event_log_init.
extern EventLogBase *zorv_event_log;

// --- classes, facilities and class lists (event_log_classes.cpp) ---

// Name in lines: the class's name for a single known bit, "none" for 0,
// else "unknown".
const char *event_class_name(u32 cls);
// Syslog priority: the highest bit decides.
int event_class_priority(u32 cls);
u32 event_class_severity(u32 cls);

struct syslog_class_def {
  const char *name;
  u32 bits;
};
// Class words accepted in settings, ended by a row with a NULL name.
extern const syslog_class_def syslog_class_defs[];

// The union of the bits of the ":"-separated words of list. Empty words are
// skipped; an unknown word is reported (warning 0x1510007F, "Param" =
// setting) and skipped.
u32 syslog_class_parse(const char *setting, const char *list, const syslog_class_def *table);
// Facility of a settings index (1 to 19), or -1.
int syslog_facility_by_index(u32 index);
// Facility of a name ("kern" ... "local7"), or -1.
int syslog_facility_by_name(const char *name);

// --- set-up and per-thread state (event_log_open.cpp) ---

// Creates the thread-record key and installs zorv_event_log. A key that
// cannot be created ends the process with _exit(71).
void event_log_init();
// event_log_init with standard error and syslog off: for programs that feed
// hostile input through the layer and must not flood the log (fuzz targets).
void event_log_init_quiet();
// facility_index as in settings; an invalid one is reported and changes
// nothing. The class mask becomes class_flags & 0xFFF.
void event_log_open(const char *ident, u32 facility_index, u32 class_flags,
                    event_record_callback callback);
void event_log_open_daemon(const char *ident, u32 class_flags, event_record_callback callback);
// facility "none" disables syslog and nothing else; NULL arguments abort.
void event_log_open_by_name(const char *ident, const char *facility, const char *class_list,
                            event_record_callback callback);
void event_log_defaults();

// 0 without a thread record (before event_log_init).
u64 event_log_get_thread_tag();
void event_log_set_thread_tag(u64 tag);
// Whether this thread's events may go beyond standard error; aborts before
// event_log_init.
void event_log_set_forwarding(u8 on);

// --- writing (event_log_write.cpp) ---

void event_log_write(u32 targets, u32 cls, u32 event_id, const EventLogArgBase *a1 = nullptr,
                     const EventLogArgBase *a2 = nullptr, const EventLogArgBase *a3 = nullptr,
                     const EventLogArgBase *a4 = nullptr, const EventLogArgBase *a5 = nullptr,
                     const EventLogArgBase *a6 = nullptr, const EventLogArgBase *a7 = nullptr);
// Text events, cut to 8191 characters; the third argument is not used.
void event_log_printf(u32 targets, u32 cls, const char *ignored, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void event_log_vprintf(u32 targets, u32 cls, const char *ignored, const char *fmt, va_list ap);
void event_log_write_text(u32 targets, u32 cls, const char *fmt, va_list ap);
// Delivers a record built elsewhere.
void event_log_write_record(u32 targets, u32 cls, const void *record, size_t length);

// --- delivery (event_log_dispatch.cpp) ---

// Delivers one record; text is NULL for parameter records.
void event_log_dispatch(u32 targets, u32 cls, const void *record, size_t length,
                        const char *text);

// --- single sinks (event_log_targets.cpp) ---

// "%s[%.8lx]: %s\n" of class name, tag and text, when targets has 1,
// standard error is enabled and text is not empty.
void event_log_stderr_write(u32 targets, u32 cls, u64 tag, const char *text);
// Bit 4: the class name, tag and text to syslog; bit 8: the text alone to
// the text callback. Nothing for an empty text.
void event_log_syslog_write(u32 targets, u32 cls, u64 tag, const char *text);
void event_log_stderr_write_buffer(u32 targets, u32 cls, u64 tag, buffer *text);
void event_log_syslog_write_buffer(u32 targets, u32 cls, u64 tag, buffer *text);
void event_log_stderr_write_record(u32 targets, u32 cls, u64 tag, const void *record,
                                   size_t length);
void event_log_syslog_write_record(u32 targets, u32 cls, u64 tag, const void *record,
                                   size_t length);
