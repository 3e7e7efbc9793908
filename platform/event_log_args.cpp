// Event-log arguments: how each kind adds itself to the parameter string.
#include "platform/event_log_args.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/param_string.h"
#include "platform/qor_vasprintf.h"
#include "platform/strformat.h"

namespace {
constexpr u32 kNameTooLongEvent = 0x15100118;
}

void EventLogArgNull::Put(ParamStringList *) const {}

// kind_ records which member of value_ is live; Put reads that one and no other.
EventLogArg::EventLogArg(const char *name, const char *text) : EventLogArgBase(name), kind_(kText) {
  value_.text = text;
}

EventLogArg::EventLogArg(const char *name, EventCode code) : EventLogArgBase(name), kind_(kCode) {
  value_.code = code.id;
}

// Numbers become text at construction; a 64-bit value takes at most 20 characters, well within the
// 128-byte buffer.
EventLogArg::EventLogArg(const char *name, unsigned long long v)
    : EventLogArgBase(name), kind_(kFormatted) {
  StrPrintf(value_.formatted, sizeof value_.formatted, "%llu", v);
}

EventLogArg::EventLogArg(const char *name, long long v) : EventLogArgBase(name), kind_(kFormatted) {
  StrPrintf(value_.formatted, sizeof value_.formatted, "%lld", v);
}

// Without overloads for the long types a long argument would be ambiguous, as its conversions to
// the other integer types rank equally. Widening to long long keeps the value.
EventLogArg::EventLogArg(const char *name, unsigned long v)
    : EventLogArg(name, static_cast<unsigned long long>(v)) {}

EventLogArg::EventLogArg(const char *name, long v) : EventLogArg(name, static_cast<long long>(v)) {}

EventLogArg::EventLogArg(const char *name, unsigned v) : EventLogArgBase(name), kind_(kFormatted) {
  StrPrintf(value_.formatted, sizeof value_.formatted, "%u", v);
}

EventLogArg::EventLogArg(const char *name, int v) : EventLogArgBase(name), kind_(kFormatted) {
  StrPrintf(value_.formatted, sizeof value_.formatted, "%d", v);
}

// Codes go through AddCode so that the entry is marked as a code, #{name}=number, while text and
// plain numbers give ${name}=value.
void EventLogArg::Put(ParamStringList *list) const {
  switch (kind_) {
    case kFormatted:
      list->AddText(name, value_.formatted);
      break;
    case kText:
      list->AddText(name, value_.text);
      break;
    case kCode:
      list->AddCode(name, value_.code);
      break;
  }
}

EventLogArgErrno::EventLogArgErrno(const char *name, int errno_value)
    : EventLogArg(name, EventCode{qor_errno_to_event_id(errno_value)}) {}

EventLogArgQorError::EventLogArgQorError(const char *name, unsigned own_error)
    : EventLogArg(name, EventCode{qor_errcode_to_event_id(own_error)}) {}

EventLogArgFmt::EventLogArgFmt(const char *name, const char *format, ...)
    : EventLogArgBase(name), text_(nullptr) {
  va_list ap;
  va_start(ap, format);
  int n = qor_vasprintf(&text_, format, ap);
  va_end(ap);
  // Memory exhaustion is told apart from other failures, but both end the process here at the
  // latest, so a constructed object has its text_ set.
  if (n < 0) {
    if (qor_lasterr_get() == qor_lasterr_pack(QOR_KIND_ERRNO, ENOMEM)) qor_out_of_memory();
    abort();
  }
}

// text_ belongs to this object alone, and the base class forbids copying, so it is freed once.
EventLogArgFmt::~EventLogArgFmt() { free(text_); }

void EventLogArgFmt::Put(ParamStringList *list) const { list->AddText(name, text_); }

// ENAMETOOLONG is tested before the general mapping, which goes from errno to own error number to
// event id.
u32 qor_errno_to_event_id(int errno_value) {
  if (errno_value == ENAMETOOLONG) return kNameTooLongEvent;
  return qor_errcode_to_event_id(qor_errno_to_code(static_cast<unsigned>(errno_value)));
}
