#pragma once
// SOCmnObject: the base of every reference-counted kit object, and
// SOCmnPointer<T>, the counted reference that holds one of them.
//
// A new object starts with one reference, owned by whoever created it. An
// SOCmnPointer built from a raw pointer takes over that reference; use
// SOCmnPointer<T>::share() to add a reference to an object someone else holds.
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "opckit/core/cmnstring.h"
#include "opckit/core/exception.h"

class SOCmnObject {
 public:
  SOCmnObject() = default;
  SOCmnObject(const SOCmnObject&) = delete;
  SOCmnObject& operator=(const SOCmnObject&) = delete;

  // Adds a reference; returns the new count.
  long addRef() const { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Drops a reference and deletes the object with its last one; returns the new count.
  long release() const;
  long getRefCount() const { return refs_.load(std::memory_order_relaxed); }

  // The source id under which the object traces ("[" address "]" unless a class names itself).
  virtual SOCmnString getObjTraceId() const;

 protected:
  virtual ~SOCmnObject() = default;

 private:
  mutable std::atomic<long> refs_{1};
};

template <class T>
class SOCmnPointer {
 public:
  SOCmnPointer() = default;
  SOCmnPointer(std::nullptr_t) {}
  // Takes over one reference that the caller holds (a new object's first one).
  explicit SOCmnPointer(T* object) : p_(object) {}
  SOCmnPointer(const SOCmnPointer& other) : p_(other.p_) { addRef(); }
  SOCmnPointer(SOCmnPointer&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  SOCmnPointer(const SOCmnPointer<U>& other) : p_(other.get()) { addRef(); }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  SOCmnPointer(SOCmnPointer<U>&& other) noexcept : p_(other.detach()) {}
  ~SOCmnPointer() { reset(); }

  SOCmnPointer& operator=(const SOCmnPointer& other) {
    SOCmnPointer(other).swap(*this);
    return *this;
  }
  SOCmnPointer& operator=(SOCmnPointer&& other) noexcept {
    SOCmnPointer(std::move(other)).swap(*this);
    return *this;
  }
  SOCmnPointer& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // A new counted reference to an object that someone else holds (adds a reference).
  static SOCmnPointer share(T* object) {
    if (object) object->addRef();
    return SOCmnPointer(object);
  }
  // Refers to `object`, adding a reference to it.
  void setWithAddRef(T* object) { *this = share(object); }
  // Drops the reference held.
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  // Gives up the reference held without dropping it; the caller owns it now.
  T* detach() { return std::exchange(p_, nullptr); }
  void swap(SOCmnPointer& other) noexcept { std::swap(p_, other.p_); }

  // A counted reference of another type to the same object, or none when it is not one.
  template <class U>
  SOCmnPointer<U> cast() const {
    return SOCmnPointer<U>::share(dynamic_cast<U*>(p_));
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool isNull() const { return p_ == nullptr; }
  bool isNotNull() const { return p_ != nullptr; }

  friend bool operator==(const SOCmnPointer& a, const SOCmnPointer& b) { return a.p_ == b.p_; }
  friend bool operator==(const SOCmnPointer& a, const T* b) { return a.p_ == b; }
  friend bool operator==(const SOCmnPointer& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void addRef() {
    if (p_) p_->addRef();
  }
  T* p_ = nullptr;
};

// Creates a kit object; an allocation failure throws the kit's "Out of memory" exception.
template <class T, class... Args>
SOCmnPointer<T> SOCmnNew(Args&&... args) {
  try {
    return SOCmnPointer<T>(new T(std::forward<Args>(args)...));
  } catch (const std::bad_alloc&) {
    SOCmnThrowOutOfMemory();
  }
}
