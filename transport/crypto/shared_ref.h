// Reference-counted ownership for the cryptographic code: control blocks with
// an atomic count (no weak references) and the SharedRef holder.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

class RefCountBase {
 public:
  RefCountBase() = default;
  RefCountBase(const RefCountBase &) = delete;
  RefCountBase &operator=(const RefCountBase &) = delete;

  virtual void DisposeObject() = 0;  // destroys the managed object
  virtual void DestroySelf() = 0;    // frees the block
  virtual ~RefCountBase() = default;

  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  // true when this call dropped the last reference.
  bool Release() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int UseCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> count_{1};
};

// Owns a separately allocated object; the block itself comes from malloc.
template <class T>
class RefCount_del final : public RefCountBase {
 public:
  explicit RefCount_del(T *object) : object_(object) {}
  void DisposeObject() override {
    delete object_;
    object_ = nullptr;
  }
  void DestroySelf() override {
    this->~RefCount_del();
    free(this);
  }
  // nullptr when the block cannot be allocated.
  static RefCount_del *Create(T *object) {
    void *mem = malloc(sizeof(RefCount_del));
    return mem ? new (mem) RefCount_del(object) : nullptr;
  }

 private:
  T *object_;
};

// Holds the object inside the block itself (see MakeShared).
template <class T>
class RefCountObj final : public RefCountBase {
 public:
  RefCountObj() = default;
  void DisposeObject() override {
    if (constructed_) {
      Object()->~T();
      constructed_ = false;
    }
  }
  void DestroySelf() override {
    this->~RefCountObj();
    free(this);
  }
  T *Object() { return reinterpret_cast<T *>(&storage_); }
  template <class... Args>
  T *Construct(Args &&...args) {
    T *object = new (Object()) T(std::forward<Args>(args)...);
    constructed_ = true;
    return object;
  }

 private:
  bool constructed_ = false;
  typename std::aligned_storage<sizeof(T), alignof(T)>::type storage_;
};

template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(T *object, RefCountBase *control) : object_(object), control_(control) {}
  SharedRef(const SharedRef &other) : object_(other.object_), control_(other.control_) {
    if (control_) control_->AddRef();
  }
  // A holder of a derived type converts to one of its base.
  template <class U, class = typename std::enable_if<std::is_convertible<U *, T *>::value>::type>
  SharedRef(const SharedRef<U> &other) : object_(other.Get()), control_(other.Control()) {
    if (control_) control_->AddRef();
  }
  ~SharedRef() { Reset(); }

  SharedRef &operator=(const SharedRef &other) {
    if (this == &other || control_ == other.control_) {
      object_ = other.object_;
      return *this;
    }
    Reset();
    object_ = other.object_;
    control_ = other.control_;
    if (control_) control_->AddRef();
    return *this;
  }

  // Drops this holder's reference; the last one disposes of the object.
  void Reset() {
    RefCountBase *control = control_;
    object_ = nullptr;
    control_ = nullptr;
    if (control && control->Release()) {
      control->DisposeObject();
      control->DestroySelf();
    }
  }

  T *Get() const { return object_; }
  RefCountBase *Control() const { return control_; }
  T *operator->() const { return object_; }
  T &operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool IsEmpty() const { return object_ == nullptr; }

 private:
  T *object_ = nullptr;
  RefCountBase *control_ = nullptr;
};

// Builds a T inside a new control block; an empty holder when memory is short.
template <class T, class... Args>
SharedRef<T> MakeShared(Args &&...args) {
  void *mem = malloc(sizeof(RefCountObj<T>));
  if (!mem) return SharedRef<T>();
  auto *block = new (mem) RefCountObj<T>();
  T *object = block->Construct(std::forward<Args>(args)...);
  return SharedRef<T>(object, block);
}
