#include "commlib/timers.h"

#include <chrono>
#include <utility>

#include "platform/clock.h"

namespace commlib {

std::uint32_t clock_read(const LibraryClock& clock) { return plat::tick_ms() + clock.offset - clock.base; }

void clock_set(LibraryClock& clock, std::uint32_t value) {
  clock.offset = value;
  clock.base = plat::tick_ms();
}

void stopwatch_start(Stopwatch& record) {
  using namespace std::chrono;
  record.frequency = steady_clock::period::den / steady_clock::period::num;
  record.start = static_cast<std::uint64_t>(steady_clock::now().time_since_epoch().count());
}

std::uint64_t stopwatch_elapsed(const Stopwatch* record) {
  if (!record || record->frequency < 1000) return 0;
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now - record->start) / (record->frequency / 1000);
}

TimerSystem::TimerSystem(Drive drive) : drive_(drive) {}

TimerSystem::~TimerSystem() { timer_thread_stop(); }

void TimerSystem::timer_thread_start() {
  if (running()) return;
  thread_.join();  // a thread that was stopped from one of its own callbacks
  std::lock_guard guard(lock_);
  if (running_) return;
  stop_.reset();
  clear_slots();
  ticks_ = 0;
  running_ = true;
  if (drive_ == Drive::Thread) thread_.start([this] { thread_body(); });
}

// The thread is joined before the slots are emptied, so no callback can
// still be running when this returns (unless it runs on the timer thread
// itself, which then ends after the callback).
void TimerSystem::timer_thread_stop() {
  {
    std::lock_guard guard(lock_);
    running_ = false;
  }
  stop_.set();
  thread_.join();
  std::lock_guard guard(lock_);
  clear_slots();
}

bool TimerSystem::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

void TimerSystem::timer_arm(int slot, std::uint32_t milliseconds, Callback callback) {
  if (slot < 1 || slot >= kSlots) return;
  std::lock_guard guard(lock_);
  if (!running_) return;
  unlink(slot);
  slots_[slot].callback = std::move(callback);
  insert(slot, milliseconds);
  work_.set();
}

void TimerSystem::timer_cancel(int slot) {
  if (slot < 1 || slot >= kSlots) return;
  std::lock_guard guard(lock_);
  if (!running_) return;
  unlink(slot);
  slots_[slot].callback = nullptr;
}

bool TimerSystem::timer_armed(int slot) const {
  if (slot < 1 || slot >= kSlots) return false;
  std::lock_guard guard(lock_);
  return slots_[slot].prev != kNone;
}

void TimerSystem::set_gap_handler(Callback handler) {
  std::lock_guard guard(lock_);
  gap_handler_ = std::move(handler);
}

void TimerSystem::set_gap_countdown(std::uint32_t ticks) {
  std::lock_guard guard(lock_);
  slots_[0].remaining = ticks;
  if (ticks != 0) work_.set();
}

void TimerSystem::tick() {
  std::lock_guard guard(lock_);
  if (!running_) return;
  ++ticks_;
  count_down_gap();
  fire_first_due();
}

std::uint32_t TimerSystem::tick_count() const {
  std::lock_guard guard(lock_);
  return ticks_;
}

void TimerSystem::clear_slots() {
  for (auto& s : slots_) s = Slot{};
  slots_[0].prev = 0;  // the head is never a timer
}

void TimerSystem::unlink(int slot) {
  Slot& s = slots_[slot];
  if (s.prev == kNone) return;
  if (s.next != kNone) {
    slots_[s.next].remaining += s.remaining;
    slots_[s.next].prev = s.prev;
  }
  slots_[s.prev].next = s.next;
  s.prev = kNone;
  s.next = kNone;
}

// Walks while the new time is greater than the timer at hand and inserts
// before the first timer that is due at the same moment or later.
void TimerSystem::insert(int slot, std::uint32_t milliseconds) {
  int prev = 0;
  int cur = slots_[0].next;
  while (cur != kNone && milliseconds > slots_[cur].remaining) {
    milliseconds -= slots_[cur].remaining;
    prev = cur;
    cur = slots_[cur].next;
  }
  Slot& s = slots_[slot];
  s.remaining = milliseconds;
  s.prev = prev;
  s.next = cur;
  slots_[prev].next = slot;
  if (cur != kNone) {
    slots_[cur].remaining -= milliseconds;
    slots_[cur].prev = slot;
  }
  int first = slots_[0].next;
  if (slots_[first].remaining == 0) slots_[first].remaining = 1;
}

void TimerSystem::count_down_gap() {
  std::uint32_t& countdown = slots_[0].remaining;
  if (countdown == 0) return;
  if (--countdown == 0 && gap_handler_) {
    Callback handler = gap_handler_;
    handler();
  }
}

void TimerSystem::fire_first_due() {
  int first = slots_[0].next;
  if (first == kNone) return;
  Slot& s = slots_[first];
  s.remaining = s.remaining > kTickMs ? s.remaining - kTickMs : 0;
  if (s.remaining != 0) return;
  unlink(first);
  // Taken out of the slot first: the callback may re-arm its own slot.
  Callback callback = std::exchange(s.callback, nullptr);
  if (callback) callback();
}

bool TimerSystem::idle() const {
  std::lock_guard guard(lock_);
  return slots_[0].next == kNone && slots_[0].remaining == 0;
}

// An idle thread costs nothing: it sleeps until a timer or the countdown is
// set (a set that comes before the sleep is kept by the event).
void TimerSystem::thread_body() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::milliseconds(kTickMs);
  for (;;) {
    if (idle()) {
      if (plat::Event::wait_any({&stop_, &work_}) == 0) return;
      next = Clock::now() + std::chrono::milliseconds(kTickMs);
      continue;
    }
    auto now = Clock::now();
    auto wait = next > now ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() : 0;
    if (stop_.wait(static_cast<std::uint32_t>(wait))) return;
    tick();
    next += std::chrono::milliseconds(kTickMs);
    // After a long stall, carry on from now instead of catching up.
    if (Clock::now() > next + std::chrono::milliseconds(10 * kTickMs)) next = Clock::now();
  }
}

}  // namespace commlib
