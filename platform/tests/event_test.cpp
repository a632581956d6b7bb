#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Clock, ElapsedIsCorrectAcrossTheWrap) {
  EXPECT_EQ(plat::elapsed_ms(0xFFFFFFF0u, 0x10u), 0x20u);
}
