#pragma once
// SOCmnSync: the kit's recursive lock (a thread may take it again while it
// holds it), and SOCmnSingleLock, which holds one for a scope. SOCmnSync is
// also BasicLockable, so std::unique_lock and std::condition_variable_any
// work with it.
#include <mutex>

class SOCmnSync {
 public:
  SOCmnSync() = default;
  SOCmnSync(const SOCmnSync&) = delete;
  SOCmnSync& operator=(const SOCmnSync&) = delete;

  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool tryLock() { return m_.try_lock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

class SOCmnSingleLock {
 public:
  explicit SOCmnSingleLock(SOCmnSync& sync) : sync_(sync) { sync_.lock(); }
  SOCmnSingleLock(const SOCmnSingleLock&) = delete;
  SOCmnSingleLock& operator=(const SOCmnSingleLock&) = delete;
  ~SOCmnSingleLock() { unlock(); }

  void lock() {
    if (!locked_) sync_.lock();
    locked_ = true;
  }
  void unlock() {
    if (locked_) sync_.unlock();
    locked_ = false;
  }

 private:
  SOCmnSync& sync_;
  bool locked_ = true;
};
