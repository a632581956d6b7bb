#pragma once
// The library's time bases: a settable millisecond clock, stopwatches for the
// transport's read limits, and the software timers that a private timer
// thread drives on a 55 ms tick.
//
// Timers: six slots. Slot 0 is the head of the due list; its own field is the
// inter-character countdown in ticks, whose handler runs when it reaches 0.
// Slots 1 to 5 are timers kept as a delta list (each remaining time counts
// from the moment its predecessor is due). At most one timer fires per tick;
// timers due at the same moment fire on successive ticks, the later-armed
// one first. Every operation and every callback runs under one re-entrant
// lock, so a callback may arm and cancel timers; callbacks must be short.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/event.h"
#include "platform/thread.h"

namespace commlib {

// Settable clock: milliseconds of the system tick plus offset minus base,
// wrapping with the 32-bit tick.
struct LibraryClock {
  std::uint32_t offset = 0;
  std::uint32_t base = 0;
};
std::uint32_t clock_read(const LibraryClock& clock);
// Makes the clock read `value` at this moment.
void clock_set(LibraryClock& clock, std::uint32_t value);

// A high-resolution stopwatch record.
struct Stopwatch {
  std::uint64_t frequency = 0;  // counts per second
  std::uint64_t start = 0;
};
void stopwatch_start(Stopwatch& record);
// Whole milliseconds since stopwatch_start; 0 for no record.
std::uint64_t stopwatch_elapsed(const Stopwatch* record);

class TimerSystem {
 public:
  static constexpr int kSlots = 6;
  static constexpr std::uint32_t kTickMs = 55;
  using Callback = std::function<void()>;
  // Thread: a private thread ticks every 55 ms while a timer is armed or the
  // countdown runs, and sleeps otherwise (ticking on from the moment one is
  // set). Manual: nothing ticks but tick(), which tests call to step time
  // exactly.
  enum class Drive { Thread, Manual };

  explicit TimerSystem(Drive drive = Drive::Thread);
  TimerSystem(const TimerSystem&) = delete;
  TimerSystem& operator=(const TimerSystem&) = delete;
  ~TimerSystem();

  // Empties the slots and starts ticking; nothing when already running.
  void timer_thread_start();
  // Stops ticking, joins the timer thread and empties the slots. A callback
  // that is running finishes first.
  void timer_thread_stop();
  bool running() const;

  // Arms slot 1..5 to fire `callback` after `milliseconds`, moving it when it
  // is armed already. Does nothing while stopped or for another slot.
  void timer_arm(int slot, std::uint32_t milliseconds, Callback callback);
  // Disarms a slot; a disarmed slot stays as it is.
  void timer_cancel(int slot);
  bool timer_armed(int slot) const;

  // The head's handler (inter-character time-out), kept across restarts.
  void set_gap_handler(Callback handler);
  // Sets the head's countdown in ticks (0: off).
  void set_gap_countdown(std::uint32_t ticks);

  // One tick: the countdown, then at most one due timer.
  void tick();
  // Ticks seen since the last start.
  std::uint32_t tick_count() const;

 private:
  static constexpr int kNone = -1;
  struct Slot {
    int prev = kNone;  // toward the head; kNone when disarmed
    int next = kNone;  // the next later timer
    std::uint32_t remaining = 0;
    Callback callback;
  };

  void clear_slots();
  void unlink(int slot);
  void insert(int slot, std::uint32_t milliseconds);
  void count_down_gap();
  void fire_first_due();
  // Nothing to tick for: no timer armed and no countdown running.
  bool idle() const;
  void thread_body();

  const Drive drive_;
  mutable std::recursive_mutex lock_;
  std::array<Slot, kSlots> slots_;
  Callback gap_handler_;
  bool running_ = false;
  std::uint32_t ticks_ = 0;
  plat::Event stop_{plat::Event::Reset::Auto};
  plat::Event work_{plat::Event::Reset::Auto};  // a timer or the countdown was set
  plat::Thread thread_;
};

}  // namespace commlib
