// Clock, stopwatch and the timer slots. Slot behaviour is stepped with the
// manual tick, so it is exact; one check runs on the real timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "commlib/timers.h"
#include "platform/clock.h"
#include "platform/event.h"

using commlib::TimerSystem;

namespace {

// Records on which tick each slot fired.
struct FireLog {
  TimerSystem& timers;
  std::vector<std::pair<int, std::uint32_t>> fired;  // slot, tick

  // The tick count is read when the callback runs; tick() increments it before firing, so the
  // first tick reads as 1.
  TimerSystem::Callback on(int slot) {
    return [this, slot] { fired.emplace_back(slot, timers.tick_count()); };
  }
  void arm(int slot, std::uint32_t ms) { timers.timer_arm(slot, ms, on(slot)); }
  void run(int ticks) {
    for (int i = 0; i < ticks; ++i) timers.tick();
  }
};

struct ManualTimers : ::testing::Test {
  // Manual drive starts no thread; time advances only when the test calls tick().
  TimerSystem timers{TimerSystem::Drive::Manual};
  FireLog log{timers, {}};
  // Starting is required, because arming is ignored while the system is stopped.
  void SetUp() override { timers.timer_thread_start(); }
};

using Fired = std::vector<std::pair<int, std::uint32_t>>;

}  // namespace

TEST_F(ManualTimers, DeltaListFiresInDueOrderOnTheRightTick) {
  // Only the head of the delta list counts down, by 55 per tick, and later entries keep just their
  // difference from the entry before them. Slot 3 (100) reaches zero on tick 2; slot 1's delta of
  // 100 then takes ticks 3 and 4; slot 4 fires on tick 6.
  log.arm(1, 200);  // 55-ms ticks: due on tick 4
  log.arm(3, 100);  // tick 2
  log.arm(4, 300);  // tick 6
  log.run(8);
  EXPECT_EQ(log.fired, (Fired{{3, 2}, {1, 4}, {4, 6}}));
}

TEST_F(ManualTimers, EqualDueTimesFireLaterArmedFirstOnSuccessiveTicks) {
  // insert stops before the first entry whose remaining time is at least the new one, so slot 1
  // goes ahead of slot 3 and slot 3 keeps a delta of 0. 450 ms takes 9 ticks (450-8*55=10, then
  // 0), and slot 3 fires on the next tick.
  log.arm(3, 450);
  log.arm(1, 450);
  log.run(12);
  EXPECT_EQ(log.fired, (Fired{{1, 9}, {3, 10}}));
}

TEST_F(ManualTimers, AtMostOneTimerFiresPerTick) {
  // Each new entry lands ahead of the earlier ones with a delta of 0, so the slots fire in reverse
  // arming order, one per tick.
  for (int slot : {1, 3, 4, 5}) log.arm(slot, 55);
  log.run(6);
  EXPECT_EQ(log.fired, (Fired{{5, 1}, {4, 2}, {3, 3}, {1, 4}}));
}

TEST_F(ManualTimers, RearmingMovesTheSlotAndKeepsItsSuccessorDue) {
  log.arm(1, 110);  // would be tick 2
  log.arm(3, 220);  // tick 4
  // Unlinking slot 1 adds its 110 to slot 3, giving 220 (4 ticks). Slot 1 is then put after slot 3
  // with a delta of 110, which takes 2 more ticks and brings it to tick 6.
  log.arm(1, 330);  // moved to tick 6
  log.run(8);
  EXPECT_EQ(log.fired, (Fired{{3, 4}, {1, 6}}));
}

TEST_F(ManualTimers, CancelOfArmedSlotKeepsSuccessorAndCancelOfIdleSlotChangesNothing) {
  log.arm(1, 110);
  log.arm(3, 220);
  log.timers.timer_cancel(4);  // idle
  // Cancelling the head adds its 110 to slot 3's delta of 110; the resulting 220 fires on tick 4.
  log.timers.timer_cancel(1);
  EXPECT_FALSE(timers.timer_armed(1));
  EXPECT_TRUE(timers.timer_armed(3));
  log.run(6);
  EXPECT_EQ(log.fired, (Fired{{3, 4}}));
}

TEST_F(ManualTimers, ZeroTimeFiresOnTheNextTick) {
  // insert raises a zero head to 1, and the first tick takes it to 0, so the timer fires on tick
  // 1.
  log.arm(2, 0);
  log.run(1);
  EXPECT_EQ(log.fired, (Fired{{2, 1}}));
}

TEST_F(ManualTimers, CallbackMayRearmItsOwnSlot) {
  int count = 0;
  std::function<void()> again = [&] {
    ++count;
    // fire_first_due takes the callback out of the slot before calling it, so re-arming here
    // stores a fresh copy. 110 ms is two ticks, so 10 ticks give 5 firings.
    timers.timer_arm(1, 110, again);
  };
  timers.timer_arm(1, 110, again);
  log.run(10);
  EXPECT_EQ(count, 5);
}

TEST_F(ManualTimers, OnlySlotsOneToFiveAreTimers) {
  // Slot 0 is the list head and holds the gap countdown, so arming it is ignored, as are slots
  // outside 1 to 5.
  log.arm(0, 55);
  log.arm(6, 55);
  log.arm(-1, 55);
  log.run(3);
  EXPECT_TRUE(log.fired.empty());
}

TEST_F(ManualTimers, GapCountdownCallsItsHandlerOnceWhenItReachesZero) {
  int gaps = 0;
  timers.set_gap_handler([&] { ++gaps; });
  // The countdown of 4 is 1 after three ticks and reaches 0 on the fourth, calling the handler
  // once; afterwards it stays at 0.
  timers.set_gap_countdown(4);
  log.run(3);
  EXPECT_EQ(gaps, 0);
  log.run(5);
  EXPECT_EQ(gaps, 1);
  timers.set_gap_countdown(0);  // after the last byte of a frame: off
  log.run(5);
  EXPECT_EQ(gaps, 1);
}

TEST(Timers, ArmDoesNothingWhileStopped) {
  TimerSystem timers(TimerSystem::Drive::Manual);
  int fired = 0;
  // Ignored, because nothing has been started yet.
  timers.timer_arm(1, 0, [&] { ++fired; });
  timers.timer_thread_start();
  timers.tick();
  // Armed while running, but the stop on the next line empties every slot.
  timers.timer_arm(1, 0, [&] { ++fired; });
  timers.timer_thread_stop();
  timers.timer_arm(1, 0, [&] { ++fired; });
  timers.tick();
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(timers.timer_armed(1));
}

TEST(Timers, StartEmptiesTheSlots) {
  TimerSystem timers(TimerSystem::Drive::Manual);
  int fired = 0;
  timers.timer_thread_start();
  // Stopping empties the slots, and so does starting again, so this timer never fires.
  timers.timer_arm(1, 55, [&] { ++fired; });
  timers.timer_thread_stop();
  timers.timer_thread_start();
  timers.tick();
  EXPECT_EQ(fired, 0);
}

TEST(TimerThread, FiresOnTheRealThreadNeverEarly) {
  TimerSystem timers;
  timers.timer_thread_start();
  plat::Event fired;
  std::uint64_t start = plat::monotonic_ms();
  std::atomic<std::uint64_t> at{0};
  timers.timer_arm(1, 110, [&] {
    at = plat::monotonic_ms();
    fired.set();
  });
  ASSERT_TRUE(fired.wait(5000));
  // 110 ms is two 55-ms ticks; the check allows for clock rounding but not for a firing that comes
  // early.
  EXPECT_GE(at - start, 100u);
  timers.timer_thread_stop();
}

TEST(TimerThread, StopJoinsAndWaitsForARunningCallback) {
  TimerSystem timers;
  timers.timer_thread_start();
  plat::Event started;
  std::atomic<bool> finished{false};
  timers.timer_arm(1, 0, [&] {
    started.set();
    plat::sleep_ms(150);
    finished = true;
  });
  ASSERT_TRUE(started.wait(5000));
  // stop joins the thread, so the callback that is sleeping has finished before stop returns.
  timers.timer_thread_stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(timers.running());
  // Stopping twice and restarting are both fine.
  timers.timer_thread_stop();
  timers.timer_thread_start();
  EXPECT_TRUE(timers.running());
}

TEST(LibraryClock, SetMakesItReadTheValuePlusTimeSince) {
  commlib::LibraryClock clock;
  commlib::clock_set(clock, 1000);
  // A read returns the tick plus the offset minus the base, that is, the value set plus the time
  // elapsed since it was set.
  std::uint32_t read = commlib::clock_read(clock);
  EXPECT_GE(read, 1000u);
  EXPECT_LT(read, 1000u + 5000u);
  commlib::clock_set(clock, 0xFFFFFFF0u);  // wraps with the tick
  // Unsigned arithmetic makes the sum wrap past zero, while the difference from the value set
  // stays small.
  EXPECT_LT(commlib::clock_read(clock) - 0xFFFFFFF0u, 5000u);
}

TEST(Stopwatch, CountsMillisecondsAndIsZeroWithoutARecord) {
  // Without a record, and likewise with a tick frequency below 1000 per second, the elapsed time
  // is 0.
  EXPECT_EQ(commlib::stopwatch_elapsed(nullptr), 0u);
  commlib::Stopwatch watch;
  commlib::stopwatch_start(watch);
  plat::sleep_ms(30);
  // The elapsed ticks are divided by ticks per millisecond (frequency/1000).
  std::uint64_t ms = commlib::stopwatch_elapsed(&watch);
  EXPECT_GE(ms, 30u);
  EXPECT_LT(ms, 5000u);
}
