#include "platform/event.h"

#include <algorithm>
#include <chrono>

namespace plat {

// A wait_any() caller: every watched event notifies it when set.
struct Event::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

Event::Event(Reset mode, bool initially_set) : mode_(mode), set_(initially_set) {}
Event::~Event() = default;

void Event::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  if (mode_ == Reset::Manual) cv_.notify_all();
  else cv_.notify_one();
  // Under the event's lock: a waiter detaches, and leaves wait_any(), only
  // after this is done with it (its state lives on the waiting thread's stack).
  for (Waiter* w : waiters_) {
    {
      std::lock_guard waiter_lock(w->mutex);
      w->signalled = true;
    }
    // Woken once the waiter's lock is free, so that it does not wake only to
    // wait for this thread to let go of it; one thread waits on it.
    w->cv.notify_one();
  }
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::try_consume_locked() {
  if (!set_) return false;
  if (mode_ == Reset::Auto) set_ = false;
  return true;
}

bool Event::wait(std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (timeout_ms == kInfinite) {
    cv_.wait(lock, [this] { return set_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; })) {
    return false;
  }
  return try_consume_locked();
}

void Event::attach(Waiter* w) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(w);
}

void Event::detach(Waiter* w) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Event::wait_any(const std::vector<Event*>& events, std::uint32_t timeout_ms) {
  Waiter waiter;
  for (Event* e : events) e->attach(&waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int found = -1;
  for (;;) {
    {
      std::unique_lock wl(waiter.mutex);
      waiter.signalled = false;
    }
    for (std::size_t i = 0; i < events.size() && found < 0; ++i) {
      std::lock_guard lock(events[i]->mutex_);
      if (events[i]->try_consume_locked()) found = static_cast<int>(i);
    }
    if (found >= 0) break;
    std::unique_lock wl(waiter.mutex);
    if (timeout_ms == kInfinite) {
      waiter.cv.wait(wl, [&] { return waiter.signalled; });
    } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.signalled; })) {
      break;
    }
  }
  for (Event* e : events) e->detach(&waiter);
  return found;
}

}  // namespace plat
