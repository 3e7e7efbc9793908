// SessionHandleTable: slots, growth, owners and release.
#include "daemon/remote/handle_table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/remote/data_session.h"
#include "platform/qor_sync.h"

// Keeps objects in a growable array of slots and hands out slot index + 1 as the handle. A null
// object pointer marks a slot as empty; before Init and after Destroy there are no slots, so
// adding, looking up and removing all fail. Lookup and Remove check the handle through Valid,
// while Remove and RemoveAll both end in ReleaseSlot, which leaves the emptied index in freeHint
// for the next Add to reuse.
SessionHandleTable::SessionHandleTable(bool checkOwnerFlag)
    : mutex(nullptr),
      slots(nullptr),
      capacity(0),
      maxCapacity(0),
      count(0),
      freeHint(-1),
      nextSearch(-1),
      releaseOnDestroy(true),
      checkOwner(checkOwnerFlag) {}

SessionHandleTable::~SessionHandleTable() { Destroy(); }

bool SessionHandleTable::Init(int initial, int maximum, bool release) {
  Destroy();
  if (initial <= 0) return false;
  releaseOnDestroy = release;
  slots = static_cast<Slot *>(calloc(static_cast<size_t>(initial), sizeof(Slot)));
  // The mutex is created only once the slots exist, so one null test covers both failures and
  // Destroy frees whatever was made.
  mutex = slots ? qor_lmutex_create() : nullptr;
  if (!mutex) {
    Destroy();
    return false;
  }
  capacity = initial;
  maxCapacity = maximum > initial ? maximum : initial;
  freeHint = 0;
  nextSearch = 0;
  return true;
}

u32 SessionHandleTable::Add(void *object, SessionRelease release, u32 owner) {
  if (!object || (checkOwner && owner == 0) || !slots) return 0;
  qor_lmutex_lock(mutex);
  int index = -1;
  if (count == capacity) {
    // Above INT_MAX / 2 doubling would overflow, so the maximum is taken directly. Otherwise the
    // doubled size is cut to it: 4 slots with a maximum of 6 grow to 6.
    int grown = capacity > INT_MAX / 2 ? maxCapacity : capacity * 2;
    if (grown > maxCapacity) grown = maxCapacity;
    Slot *more = capacity < maxCapacity
                     ? static_cast<Slot *>(realloc(slots, static_cast<size_t>(grown) * sizeof(Slot)))
                     : nullptr;
    // A failed realloc leaves the old block in place, so slots still holds and existing handles
    // keep working.
    if (!more) {
      qor_lmutex_unlock(mutex);
      return 0;
    }
    // realloc leaves the added tail unset, and the search below would take stray bytes for
    // objects.
    memset(more + capacity, 0, static_cast<size_t>(grown - capacity) * sizeof(Slot));
    slots = more;
    // All old slots are taken, so the search starts at the first new one: growing from 2 to 4
    // gives index 2, handle 3.
    nextSearch = capacity;
    capacity = grown;
  }
  if (freeHint >= 0 && !slots[freeHint].object) {
    index = freeHint;
    freeHint = -1;
  } else {
    int at = nextSearch >= 0 && nextSearch < capacity ? nextSearch : 0;
    for (int tried = 0; tried < capacity; tried++, at = (at + 1) % capacity) {
      if (!slots[at].object) {
        index = at;
        nextSearch = at + 1 < capacity ? at + 1 : 0;
        break;
      }
    }
  }
  if (index >= 0) {
    slots[index] = Slot{object, owner, release};
    count++;
  }
  qor_lmutex_unlock(mutex);
  return index >= 0 ? static_cast<u32>(index) + 1 : 0;
}

bool SessionHandleTable::Valid(u32 handle, u32 owner) const {
  if (handle == 0 || handle > static_cast<u32>(capacity)) return false;
  // An empty slot can pass this test. Lookup then returns its null object, and Remove gets false
  // from the strict release.
  return !checkOwner || slots[handle - 1].owner == owner;
}

void *SessionHandleTable::Lookup(u32 handle, u32 owner) {
  if (!slots) return nullptr;
  qor_lmutex_lock(mutex);
  void *object = Valid(handle, owner) ? slots[handle - 1].object : nullptr;
  qor_lmutex_unlock(mutex);
  return object;
}

bool SessionHandleTable::Remove(u32 handle, u32 owner) {
  if (!slots) return false;
  qor_lmutex_lock(mutex);
  bool removed = Valid(handle, owner) && ReleaseSlot(static_cast<int>(handle) - 1, true);
  qor_lmutex_unlock(mutex);
  return removed;
}

bool SessionHandleTable::RemoveAll(u32 owner) {
  if (!slots) return false;
  qor_lmutex_lock(mutex);
  bool all = true;
  for (int i = 0; i < capacity; i++) {
    if (!slots[i].object || (checkOwner && slots[i].owner != owner)) continue;
    if (!ReleaseSlot(i, false)) all = false;
  }
  if (owner == 0) nextSearch = 0;
  qor_lmutex_unlock(mutex);
  return all;
}

bool SessionHandleTable::ReleaseSlot(int index, bool strict) {
  Slot &slot = slots[index];
  bool result = !strict;
  if (slot.object) {
    // The slot is emptied below even when the release reports failure (0), so no object is
    // released twice.
    result = slot.release ? slot.release(slot.object) != 0 : true;
    count--;
  }
  slot.object = nullptr;
  slot.release = nullptr;
  freeHint = index;
  return result;
}

void SessionHandleTable::Destroy() {
  // Without releaseOnDestroy the objects are left alone and only the slot array is freed.
  if (mutex && slots && releaseOnDestroy) {
    qor_lmutex_lock(mutex);
    for (int i = 0; i < capacity; i++) {
      if (slots[i].object && slots[i].release) slots[i].release(slots[i].object);
    }
    qor_lmutex_unlock(mutex);
  }
  if (mutex) qor_lmutex_destroy(mutex);
  free(slots);
  mutex = nullptr;
  slots = nullptr;
  capacity = maxCapacity = count = 0;
  freeHint = nextSearch = -1;
}

u32 SessionHandleTable::NewOwnerId() {
  static std::atomic<u32> last{0};
  u32 id;
  do {
    // After 0xffffffff the counter wraps to 0, which Add refuses as an owner, so that value is
    // skipped.
    id = ++last;
  } while (id == 0);
  return id;
}

int SessionHandleTable::FreeObject(void *object) {
  free(object);
  return 1;
}

int SessionHandleTable::DeleteObject(void *object) {
  if (!object) return 0;
  delete static_cast<CDataSession *>(object);
  return 1;
}
