// Growable arrays: CArray (storage from new[], failures throw) and
// CArrayNoThrow (malloc/realloc storage for plain types, failures return 0).
// The second parameter is the argument type of element-wise operations.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace carray_detail {

// Growth step when none is set: an eighth of the size, within 4..1024.
inline long auto_step(long size) {
  long step = size / 8;
  return step < 4 ? 4 : step > 1024 ? 1024 : step;
}

// Fields and element access shared by both arrays.
template <class T>
class Elements {
 public:
  long GetSize() const { return size_; }
  long GetCapacity() const { return capacity_; }
  T *GetData() { return data_; }
  const T *GetData() const { return data_; }
  T &operator[](long i) { return data_[i]; }
  const T &operator[](long i) const { return data_[i]; }

 protected:
  T *data_ = nullptr;
  long size_ = 0;
  long capacity_ = 0;
  long grow_by_ = 0;  // 0: automatic
};

}  // namespace carray_detail

template <class T, class ARG_T = const T &>
class CArray : public carray_detail::Elements<T> {
  using carray_detail::Elements<T>::data_;
  using carray_detail::Elements<T>::size_;
  using carray_detail::Elements<T>::capacity_;
  using carray_detail::Elements<T>::grow_by_;

 public:
  CArray() = default;
  CArray(const CArray &) = delete;
  CArray &operator=(const CArray &) = delete;
  virtual ~CArray() { delete[] data_; }

  // Resizes to new_size elements; new ones are zeroed. grow_by -1 keeps the
  // stored growth step, 0 selects automatic steps.
  void SetSize(long new_size, long grow_by = -1) {
    if (grow_by != -1) grow_by_ = grow_by;
    if (new_size < 0) throw std::bad_array_new_length();
    if (new_size == 0) {
      delete[] data_;
      data_ = nullptr;
      size_ = capacity_ = 0;
      return;
    }
    if (!data_) {
      data_ = new T[new_size]();
      size_ = capacity_ = new_size;
      return;
    }
    if (new_size <= capacity_) {
      // Dropped elements are reset so that they hold nothing.
      for (long i = new_size; i < size_; ++i) data_[i] = T();
      for (long i = size_; i < new_size; ++i) data_[i] = T();
      size_ = new_size;
      return;
    }
    long step = grow_by_ ? grow_by_ : carray_detail::auto_step(size_);
    long capacity = capacity_ + step;
    if (capacity < new_size) capacity = new_size;
    T *grown = new T[capacity]();
    for (long i = 0; i < size_; ++i) grown[i] = static_cast<T &&>(data_[i]);
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
    size_ = new_size;
  }
};

template <class T, class ARG_T = const T &>
class CArrayNoThrow : public carray_detail::Elements<T> {
  static_assert(std::is_trivially_copyable<T>::value,
                "CArrayNoThrow moves its elements as bytes");
  using carray_detail::Elements<T>::data_;
  using carray_detail::Elements<T>::size_;
  using carray_detail::Elements<T>::capacity_;
  using carray_detail::Elements<T>::grow_by_;

 public:
  CArrayNoThrow() = default;
  CArrayNoThrow(const CArrayNoThrow &) = delete;
  CArrayNoThrow &operator=(const CArrayNoThrow &) = delete;
  virtual ~CArrayNoThrow() { free(data_); }

  // As CArray::SetSize -> 1; 0 on a negative size or when memory runs out,
  // the elements then unchanged.
  int SetSize(long new_size, long grow_by = -1) {
    if (new_size < 0) return 0;
    if (grow_by != -1) grow_by_ = grow_by;
    if (new_size == 0) {
      free(data_);
      data_ = nullptr;
      size_ = capacity_ = 0;
      return 1;
    }
    if (!data_) {
      long capacity = new_size > grow_by_ ? new_size : grow_by_;
      T *data = allocate(nullptr, capacity);
      if (!data) return 0;
      memset(static_cast<void *>(data), 0, new_size * sizeof(T));
      data_ = data;
      capacity_ = capacity;
      size_ = new_size;
      return 1;
    }
    if (new_size <= capacity_) {
      if (new_size > size_) zero(size_, new_size);
      size_ = new_size;
      return 1;
    }
    long step = grow_by_ ? grow_by_ : carray_detail::auto_step(size_);
    long capacity;
    if (__builtin_add_overflow(capacity_, step, &capacity) || capacity < capacity_) return 0;
    if (capacity < new_size) capacity = new_size;
    T *data = allocate(data_, capacity);
    if (!data) return 0;
    data_ = data;
    capacity_ = capacity;
    zero(size_, new_size);
    size_ = new_size;
    return 1;
  }

  // Appends other's elements -> 1; 0 for the array itself or without memory.
  int Append(const CArrayNoThrow &other) {
    if (&other == this) return 0;
    long old_size = size_;
    long new_size;
    if (__builtin_add_overflow(size_, other.size_, &new_size)) return 0;
    if (!SetSize(new_size)) return 0;
    if (other.size_)
      memcpy(static_cast<void *>(data_ + old_size), other.data_, other.size_ * sizeof(T));
    return 1;
  }

 private:
  static T *allocate(T *old, long count) {
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(count), sizeof(T), &bytes)) return nullptr;
    return static_cast<T *>(realloc(old, bytes));
  }
  void zero(long from, long to) {
    memset(static_cast<void *>(data_ + from), 0, (to - from) * sizeof(T));
  }
};
