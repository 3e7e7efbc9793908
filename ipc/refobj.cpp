// Reference counting, the objects' memory and the reference holder.
#include "ipc/refobj.h"

#include <cstdlib>

#include "ipc/loop_event.h"

void *refobj_alloc(size_t size) {
  void *block = calloc(1, size);
  if (!block) loop_fatal_out_of_memory();
  return block;
}

void refobj_free(void *block) { free(block); }

bool RefObj::Unref() {
  // fetch_sub returns the count before the subtraction, so the thread that gets 1 back is the only
  // one to delete.
  const i32 left = refcount.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (left < 0) abort();
  if (left > 0) return false;
  delete this;
  return true;
}

RefCounter::RefCounter() : lock_(qor_rwlock_create()) {
  if (!lock_) abort();
}

RefCounter::~RefCounter() {
  if (held_) held_->Unref();
  qor_rwlock_destroy(lock_);
}

RefObj *RefCounter::Get() {
  qor_rwlock_rdlock(lock_);
  RefObj *obj = held_;
  // Taken under the read lock, so a writer cannot swap the object out and release it before the
  // new reference counts.
  if (obj) obj->Ref();
  qor_rwlock_unlock(lock_);
  return obj;
}

RefObj *RefCounter::Exchange(RefObj *obj) {
  qor_rwlock_wrlock(lock_);
  RefObj *old = held_;
  held_ = obj;
  qor_rwlock_unlock(lock_);
  return old;
}

void RefCounter::Set(RefObj *obj) {
  RefObj *old = Exchange(obj);
  // Releases outside the lock, so a destructor may use this holder.
  if (old && old != obj) old->Unref();
}
