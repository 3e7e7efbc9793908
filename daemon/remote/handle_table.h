// SessionHandleTable: the data sessions of all connections, addressed by
// handle (slot index + 1; 0 is never valid) and, when owners are checked,
// visible only to the connection that added them. Every operation runs
// under the table's mutex, release functions included.
#pragma once

#include "platform/types.h"

struct _qor_lmutex_t_;

typedef int (*SessionRelease)(void *object);

class SessionHandleTable {
 public:
  explicit SessionHandleTable(bool checkOwner);
  ~SessionHandleTable();
  SessionHandleTable(const SessionHandleTable &) = delete;
  SessionHandleTable &operator=(const SessionHandleTable &) = delete;

  // capacity slots, growing by doubling up to maxCapacity (at least
  // capacity). False for a capacity below 1 or when memory runs out.
  bool Init(int capacity, int maxCapacity, bool releaseOnDestroy);
  // The new handle, or 0 (no object, owner 0 while owners are checked, no
  // slots, or the table is full at its maximum).
  u32 Add(void *object, SessionRelease release, u32 owner);
  void *Lookup(u32 handle, u32 owner);
  // Releases the object behind handle; false for an invalid handle, an
  // empty slot or a release that failed.
  bool Remove(u32 handle, u32 owner);
  // Releases every object of owner (every object when owners are not
  // checked); false when a release failed.
  bool RemoveAll(u32 owner);
  void Destroy();

  int Capacity() const { return capacity; }
  int Count() const { return count; }

  // A fresh non-zero owner id for one connection, unique in this process.
  static u32 NewOwnerId();
  // Release functions: free() and delete through the virtual destructor.
  static int FreeObject(void *object);
  static int DeleteObject(void *object);

 private:
  struct Slot {
    void *object;
    u32 owner;
    SessionRelease release;
  };

  bool Valid(u32 handle, u32 owner) const;
  bool ReleaseSlot(int index, bool strict);

  _qor_lmutex_t_ *mutex;
  Slot *slots;
  int capacity;
  int maxCapacity;
  int count;
  int freeHint;
  int nextSearch;
  bool releaseOnDestroy;
  bool checkOwner;
};
