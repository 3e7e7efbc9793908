// Named, typed arguments of an event. Callers build them on the stack just
// before a write, pass their addresses (unused slots get EventLogArgNull) and
// destroy them afterwards; the event log never keeps them.
#pragma once

#include "platform/types.h"

class ParamStringList;

class EventLogArgBase {
 public:
  explicit EventLogArgBase(const char *name) : name(name) {}
  EventLogArgBase(const EventLogArgBase &) = delete;
  EventLogArgBase &operator=(const EventLogArgBase &) = delete;
  virtual ~EventLogArgBase() = default;

  // Adds this argument's entry to the event's parameter string.
  virtual void Put(ParamStringList *list) const = 0;

  const char *name;  // borrowed, not copied
};

// An empty slot: adds nothing.
class EventLogArgNull : public EventLogArgBase {
 public:
  EventLogArgNull() : EventLogArgBase(nullptr) {}
  void Put(ParamStringList *list) const override;
};

// Marks a number that the log renders as a code (an event-message or error
// id) rather than as a plain value.
struct EventCode {
  u32 id;
};

class EventLogArg : public EventLogArgBase {
 public:
  // The text is borrowed and must outlive the write; a NULL text adds nothing.
  EventLogArg(const char *name, const char *text);
  EventLogArg(const char *name, EventCode code);
  EventLogArg(const char *name, unsigned long long v);
  EventLogArg(const char *name, long long v);
  EventLogArg(const char *name, unsigned long v);
  EventLogArg(const char *name, long v);
  EventLogArg(const char *name, unsigned v);
  EventLogArg(const char *name, int v);

  void Put(ParamStringList *list) const override;

  enum Kind : i32 { kFormatted = 0, kText = 1, kCode = 2 };

 private:
  union {
    char formatted[128];
    const char *text;
    u32 code;
  } value_;
  i32 kind_;
};

// Code argument: the event id of an errno value.
class EventLogArgErrno : public EventLogArg {
 public:
  EventLogArgErrno(const char *name, int errno_value);
};

// Code argument: the event id of one of the layer's own error numbers.
class EventLogArgQorError : public EventLogArg {
 public:
  EventLogArgQorError(const char *name, unsigned own_error);
};

// Text argument formatted printf-style at construction and owned by the
// argument. A formatting or allocation failure aborts.
class EventLogArgFmt : public EventLogArgBase {
 public:
  EventLogArgFmt(const char *name, const char *format, ...)
      __attribute__((format(printf, 3, 4)));
  ~EventLogArgFmt() override;
  void Put(ParamStringList *list) const override;

 private:
  char *text_;
};

// ENAMETOOLONG has an id of its own; every other errno value is reported as
// the id of its own error number.
u32 qor_errno_to_event_id(int errno_value);
