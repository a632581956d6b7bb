#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

using plat::Event;

TEST(Event, AutoResetWakesOnceAndKeepsAnEarlySet) {
  Event e(Event::Reset::Auto);
  e.set();  // no waiter yet: the set is kept
  EXPECT_TRUE(e.wait(0));
  EXPECT_FALSE(e.wait(0));  // consumed
}

TEST(Event, ManualResetStaysSetUntilReset) {
  Event e(Event::Reset::Manual);
  e.set();
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.wait(0));
  e.reset();
  EXPECT_FALSE(e.wait(0));
}

TEST(Event, WaitTimesOut) {
  Event e;
  auto start = plat::monotonic_ms();
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(plat::monotonic_ms() - start, 45u);
}

TEST(Event, WaitAnyReturnsTheIndexOfTheSetEventFromAnotherThread) {
  Event stop(Event::Reset::Manual), work;
  plat::Thread t;
  t.start([&] {
    plat::sleep_ms(20);
    work.set();
  });
  EXPECT_EQ(Event::wait_any({&stop, &work}, 5000), 1);
  EXPECT_FALSE(work.is_set());  // auto-reset consumed
  EXPECT_EQ(Event::wait_any({&stop, &work}, 10), -1);
  stop.set();
  EXPECT_EQ(Event::wait_any({&stop, &work}, 0), 0);
}

TEST(Event, NoWakeUpIsLostUnderContention) {
  Event e;
  std::atomic<int> consumed{0};
  constexpr int kSets = 2000;
  plat::Thread consumer;
  consumer.start([&] {
    while (consumed < kSets) {
      if (e.wait(1000)) ++consumed;
    }
  });
  for (int i = 0; i < kSets; ++i) {
    e.set();
    while (consumed <= i) std::this_thread::yield();
  }
  consumer.join();
  EXPECT_EQ(consumed, kSets);
}

// The same through wait_any(), whose waiter sleeps apart from the event:
// a set() between its look at the events and its sleep must still end the
// sleep. A set() that has not woken the waiter after 10 s counts as lost.
TEST(Event, WaitAnyLosesNoWakeUpUnderContention) {
  Event stop(Event::Reset::Manual), work;
  std::atomic<int> consumed{0};
  constexpr int kSets = 2000;
  plat::Thread consumer;
  consumer.start([&] {
    while (Event::wait_any({&stop, &work}) == 1) ++consumed;
  });
  int lost = 0;
  for (int i = 0; i < kSets && lost == 0; ++i) {
    work.set();
    const auto end = plat::monotonic_ms() + 10000;
    while (consumed <= i && plat::monotonic_ms() < end) std::this_thread::yield();
    if (consumed <= i) ++lost;
  }
  stop.set();
  consumer.join();
  EXPECT_EQ(lost, 0);
}

// A set() from another thread must be done with a wait_any() caller before
// that caller returns: the caller's wait state lives on its stack, which its
// next calls reuse. Each round here leaves wait_any() while setters still
// run, then fills the stack where its wait state was and checks the fill.
TEST(Event, SetNeverTouchesAWaiterThatHasReturned) {
  Event stop(Event::Reset::Manual), work;
  std::atomic<bool> running{true};
  std::vector<std::thread> setters;
  for (int i = 0; i < 3; ++i)
    setters.emplace_back([&] {
      while (running) work.set();
    });
  auto stackStaysIntact = [] {
    volatile unsigned char fill[512];
    for (auto& byte : fill) byte = 0xA5;
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    for (const auto& byte : fill)
      if (byte != 0xA5) return false;
    return true;
  };
  int broken = 0;
  const auto end = plat::monotonic_ms() + 1000;
  while (plat::monotonic_ms() < end && broken == 0) {
    Event::wait_any({&stop, &work}, 100);
    if (!stackStaysIntact()) ++broken;
  }
  running = false;
  for (auto& t : setters) t.join();
  EXPECT_EQ(broken, 0);
}

TEST(Clock, ElapsedIsCorrectAcrossTheWrap) {
  EXPECT_EQ(plat::elapsed_ms(0xFFFFFFF0u, 0x10u), 0x20u);
}
