// The kit's thread: its event list, waits, and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "opckit/da/cmn_thread.h"
#include "platform/clock.h"

namespace {

// The constructor creates one event, so getEventCount counts it together with the thread's own
// stop event, two in all.
class Counter : public SOCmnThread {
 public:
  Counter() : work(createEvent()) {}
  ~Counter() override { stop(); }
  int work;
  std::atomic<int> handled{0};
  std::atomic<int> timeouts{0};

 protected:
  void threadMain() override {
    for (;;) {
      // Any index other than stop or work, such as the return after 20 ms without an event, counts
      // as a timeout.
      int index = waitForEvents(20);
      if (index == kStopEventIndex) return;
      if (index == work) ++handled;
      else ++timeouts;
    }
  }
};

TEST(CmnThread, WaitsForItsEventsAndStops) {
  Counter counter;
  EXPECT_EQ(counter.getEventCount(), 2u);
  ASSERT_TRUE(counter.start());
  // A second start on a thread that is already running is refused.
  EXPECT_FALSE(counter.start());
  counter.getEvent(counter.work)->set();
  for (int i = 0; i < 5000 && counter.handled == 0; ++i) plat::sleep_ms(2);
  EXPECT_EQ(counter.handled.load(), 1);
  for (int i = 0; i < 5000 && counter.timeouts == 0; ++i) plat::sleep_ms(2);
  EXPECT_GT(counter.timeouts.load(), 0);
  EXPECT_NE(counter.getThreadId(), 0u);
  EXPECT_TRUE(counter.stop(5000));
  EXPECT_FALSE(counter.isRunning());
  // After stop the thread id is back to 0.
  EXPECT_EQ(counter.getThreadId(), 0u);
  ASSERT_TRUE(counter.start());  // startable again
}

TEST(CmnThread, BodyThatThrowsRunsAgain) {
  SOCmnThread thread;
  std::atomic<int> runs{0};
  // The body throws on its first two runs and is run again after each throw; the third run returns
  // normally.
  thread.start([&] {
    if (++runs < 3) throw std::runtime_error("fails");
  });
  for (int i = 0; i < 5000 && runs < 3; ++i) plat::sleep_ms(2);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(thread.stop(5000));
}

TEST(CmnThread, StopWithTimeOutReportsAThreadThatDoesNotEnd) {
  SOCmnThread thread;
  plat::Event release;
  thread.start([&] { release.wait(); });
  // The body is blocked on release, so a stop with a 20 ms limit reports that the thread did not
  // end.
  EXPECT_FALSE(thread.stop(20));
  release.set();
  EXPECT_TRUE(thread.stop(5000));
}

}  // namespace
