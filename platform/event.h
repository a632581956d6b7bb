#pragma once
// Auto- and manual-reset events on a mutex and condition variable; a thread
// waiting for several events sleeps on a futex of its own.
//
// An auto-reset event wakes exactly one waiter per set() and then resets; a
// manual-reset event stays set until reset(). A set() that finds no waiter is
// kept in the event's state, so no wake-up is lost.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace plat {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  enum class Reset { Auto, Manual };
  explicit Event(Reset mode = Reset::Auto, bool initially_set = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set();
  void reset();
  bool is_set() const;
  // Waits until the event is set or `timeout_ms` passes (kInfinite: no limit).
  // Returns true when the event was set (and, for auto-reset, consumed).
  bool wait(std::uint32_t timeout_ms = kInfinite);

  // Waits until any of `events` is set. Returns the index of the first set
  // event (consumed when auto-reset), or -1 on time-out.
  static int wait_any(const std::vector<Event*>& events, std::uint32_t timeout_ms = kInfinite);

 private:
  struct Waiter;
  bool try_consume_locked();
  void attach(Waiter* w);
  void detach(Waiter* w);

  const Reset mode_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
  std::vector<Waiter*> waiters_;
};

}  // namespace plat
