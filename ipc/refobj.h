// Reference-counted objects shared between owners, threads and callbacks,
// and the holder that publishes one such object to many readers.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/qor_sync.h"
#include "platform/types.h"

class EventLogArgBase;

// A zero-filled block for a reference-counted object; never none (running
// out of memory reports the event and aborts).
void *refobj_alloc(size_t size);
void refobj_free(void *block);

// Base of every shared object. A new object starts with one reference, its
// creator's; every further holder takes its own with Ref and gives it back
// with Unref. The object is never deleted directly: the last Unref does it.
class RefObj {
 public:
  static void *operator new(size_t size) { return refobj_alloc(size); }
  static void operator delete(void *block) { refobj_free(block); }

  RefObj(const RefObj &) = delete;
  RefObj &operator=(const RefObj &) = delete;

  void Ref() { refcount.fetch_add(1, std::memory_order_seq_cst); }
  // True when this released the last reference and the object is gone.
  // Releasing a reference nobody holds aborts.
  bool Unref();

  // Writes one event on behalf of the object; the base forwards it to the
  // process event log. Derived classes may filter or reword their events.
  virtual void LogEvent(int flags, int event_id, const EventLogArgBase *a1,
                        const EventLogArgBase *a2, const EventLogArgBase *a3,
                        const EventLogArgBase *a4, const EventLogArgBase *a5,
                        const EventLogArgBase *a6, const EventLogArgBase *a7);

  i32 RefCount() const { return refcount.load(std::memory_order_seq_cst); }

 protected:
  RefObj() = default;
  virtual ~RefObj() = default;

  std::atomic<i32> refcount{1};
};

// Holds one RefObj under a reader/writer lock: readers take new references
// with Get, a writer swaps in a replacement. Readers that got the old object
// keep using it until they release it; the holder never waits for them.
class RefCounter {
 public:
  RefCounter();
  virtual ~RefCounter();
  RefCounter(const RefCounter &) = delete;
  RefCounter &operator=(const RefCounter &) = delete;

  // The held object with one more reference, owned by the caller; none when empty.
  virtual RefObj *Get();
  // Stores obj and returns the previous object. No count changes: the
  // caller's reference to obj moves in, the holder's to the old one moves out.
  RefObj *Exchange(RefObj *obj);
  // Exchange, then releases the old object unless it is none or obj itself.
  void Set(RefObj *obj);

 private:
  qor_rwlock *lock_;
  RefObj *held_ = nullptr;
};
