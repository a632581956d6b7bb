#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

namespace plat {

// A wait_any() caller: every watched event marks it when set, and wakes it
// when it sleeps.
struct Event::Waiter {
  enum : std::uint32_t { kClear, kMarked, kSleeping };
  std::atomic<std::uint32_t> state{kClear};
};

namespace {

// A waiter sleeps on its state with a futex. A wake-up names only the
// state's address, so set() may wake a waiter after letting go of the
// event's lock, even when the waiter has left wait_any() by then (a futex
// user takes a spurious wake-up as one).
void wake(const void* address) {
  ::syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while `word` holds `value`, at most until `deadline` (steady
// clock; none when null); it may return early.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value, const timespec* deadline) {
  ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

timespec steady_timespec(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// set() wakes this many sleeping waiters after letting go of its lock (the
// rest, seldom any, under it).
constexpr std::size_t kWokenAfterUnlock = 4;

}  // namespace

Event::Event(Reset mode, bool initially_set) : mode_(mode), set_(initially_set) {}
Event::~Event() = default;

void Event::set() {
  std::unique_lock lock(mutex_);
  set_ = true;
  if (mode_ == Reset::Manual) cv_.notify_all();
  else cv_.notify_one();
  // Marked under the event's lock: a waiter detaches, and leaves
  // wait_any(), only after that (its state lives on its thread's stack).
  // Woken after it, so that the waiter does not at once wait for the lock
  // to consume the event.
  const void* woken[kWokenAfterUnlock];
  std::size_t count = 0;
  for (Waiter* w : waiters_) {
    if (w->state.exchange(Waiter::kMarked) != Waiter::kSleeping) continue;
    if (count < kWokenAfterUnlock) woken[count++] = &w->state;
    else wake(&w->state);
  }
  lock.unlock();
  for (std::size_t i = 0; i < count; ++i) wake(woken[i]);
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
  const timespec until = steady_timespec(deadline);
  int found = -1;
  for (;;) {
    waiter.state = Waiter::kClear;
    for (std::size_t i = 0; i < events.size() && found < 0; ++i) {
      std::lock_guard lock(events[i]->mutex_);
      if (events[i]->try_consume_locked()) found = static_cast<int>(i);
    }
    if (found >= 0) break;
    if (timeout_ms != kInfinite && std::chrono::steady_clock::now() >= deadline) break;
    std::uint32_t clear = Waiter::kClear;  // else an event was set since the look above
    if (waiter.state.compare_exchange_strong(clear, Waiter::kSleeping))
      sleep_while(waiter.state, Waiter::kSleeping, timeout_ms == kInfinite ? nullptr : &until);
  }
  for (Event* e : events) e->detach(&waiter);
  return found;
}

}  // namespace plat
