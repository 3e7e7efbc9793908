// Configuration observers: a feature's view of one settings path as an
// immutable, shared snapshot that is replaced whenever the configuration
// engine reports a change of the path.
//
// Readers take the current snapshot with Get, use it for one operation and
// let it go with Unref; a change swaps a new snapshot in without waiting
// for them, and the old one goes with its last reader.
#pragma once

#include <jansson.h>

#include <typeinfo>

#include "ipc/refobj.h"

// Base of every snapshot: the JSON value at the observed path.
class CEJsonPathObserver : public RefObj {
 public:
  // The engine's current value at path. A path the engine cannot give ends
  // the process (event 0x1510017C, status 70).
  explicit CEJsonPathObserver(const char *path);
  // A value the caller already has (one JSON reference is taken; none allowed).
  explicit CEJsonPathObserver(json_t *value);

  // Borrowed from the snapshot, alive as long as the caller's reference.
  json_t *Value() const { return value_; }

 protected:
  ~CEJsonPathObserver() override;

 private:
  json_t *value_;
};

// What the engine's change watch reaches: any observer, whatever its type.
class CERefCounterInterface : public RefCounter {
 public:
  // Builds a new snapshot from the engine and swaps it in -> the change
  // callback's result, 0 without one.
  virtual int Reload() = 0;
  // What a reported change does; change is walked with
  // ce_engine_next_changed_path for the changed paths. Reloads unless an
  // observer needs the paths.
  virtual int Changed(const void *change) {
    (void)change;
    return Reload();
  }
};

// The change hook registered with every watch: hands the change to the
// observer.
int ce_ref_counter_callback(const void *change, CERefCounterInterface *observer);

// Watch registration of an observer; a failure reports the event and aborts.
void ce_observer_subscribe(CERefCounterInterface *observer, const char *path);
void ce_observer_unsubscribe(CERefCounterInterface *observer, const char *path);

// The observer of one settings path, holding snapshots of type T (built by
// T(const char *path)). The callback sees (user data, new, previous) after
// every swap, previous none for the first snapshot; it runs on the thread
// that reported the change, with no lock held.
template <class T>
class CERefCounter : public CERefCounterInterface {
 public:
  using Callback = int (*)(void *user_data, T *now, T *before);

  // path is kept, not copied. The first snapshot and its callback come
  // before the watch exists; without subscribe there is no watch at all.
  CERefCounter(const char *path, Callback callback, void *user_data, bool subscribe)
      : path_(path), callback_(callback), user_data_(user_data), subscribed_(false) {
    Swap();
    if (subscribe) {
      ce_observer_subscribe(this, path_);
      subscribed_ = true;
    }
  }

  ~CERefCounter() override {
    if (subscribed_) ce_observer_unsubscribe(this, path_);
  }

  // The current snapshot with one reference for the caller; never none
  // between construction and destruction.
  T *Get() override {
    RefObj *held = RefCounter::Get();
    if (!held) return nullptr;
    T *snapshot = dynamic_cast<T *>(held);
    if (!snapshot) abort();
    return snapshot;
  }

  int Reload() override { return Swap(); }

  const char *Path() const { return path_; }

 private:
  int Swap() {
    T *now = new T(path_);
    now->Ref();  // ours while the callback runs; the first is the holder's
    T *before = static_cast<T *>(Exchange(now));
    const int result = callback_ ? callback_(user_data_, now, before) : 0;
    now->Unref();
    if (before) before->Unref();
    return result;
  }

  const char *path_;
  Callback callback_;
  void *user_data_;
  bool subscribed_;
};

// The common form of a feature's observer: created subscribed into *slot,
// deleted and cleared by the release (an empty slot is left alone).
template <class T>
void ce_observer_attach(CERefCounter<T> **slot, const char *path,
                        typename CERefCounter<T>::Callback callback = nullptr,
                        void *user_data = nullptr) {
  *slot = new CERefCounter<T>(path, callback, user_data, true);
}

template <class T>
void ce_observer_release(CERefCounter<T> **slot) {
  delete *slot;
  *slot = nullptr;
}
