#pragma once
// SOCmnThread: a worker thread with an event list. Event 0 is the stop event
// (manual-reset, set by stop()); further events are added with createEvent().
// The thread runs threadMain(), or the body given to start(body).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

class SOCmnThread {
 public:
  static constexpr int kStopEventIndex = 0;
  static constexpr int kWaitTimeout = -1;
  static constexpr std::uint32_t kInfinite = plat::kInfinite;

  SOCmnThread();
  SOCmnThread(const SOCmnThread&) = delete;
  SOCmnThread& operator=(const SOCmnThread&) = delete;
  // Stops the thread (without a time-out) when it still runs.
  virtual ~SOCmnThread();

  // Starts the thread on threadMain(). False when it runs already.
  virtual bool start();
  // Starts the thread on `body` instead of threadMain().
  bool start(std::function<void()> body);
  // Sets the stop event and waits up to `timeoutMs` for the thread to end.
  // False when it did not end in time; it is then joined by a later stop
  // or by the destructor (a thread cannot be killed safely).
  virtual bool stop(std::uint32_t timeoutMs = kInfinite);
  bool isRunning() const { return running_.load(); }

  // Adds an auto-reset (or manual-reset) event; returns its index. Events
  // are added before the thread starts.
  int createEvent(bool manualReset = false);
  plat::Event* getEvent(int index);
  const std::vector<plat::Event*>& getEvents() const { return eventHandles_; }
  std::size_t getEventCount() const { return eventHandles_.size(); }
  plat::Event* getStopEvent() { return getEvent(kStopEventIndex); }

  // Waits for any event of the list: the index of the first set event, or
  // kWaitTimeout.
  int waitForEvents(std::uint32_t timeoutMs = kInfinite);

  // The operating system's id of the running thread (0 when none runs).
  std::uint32_t getThreadId() const { return threadId_.load(); }

 protected:
  // The thread's main routine. When it throws, the exception is traced and
  // the routine runs again after 100 ms, unless the thread is being stopped.
  virtual void threadMain() {}

 private:
  void run(const std::function<void()>& body);

  std::vector<std::unique_ptr<plat::Event>> events_;
  std::vector<plat::Event*> eventHandles_;
  std::mutex joinMutex_;
  plat::Thread thread_;
  std::atomic<bool> running_{false};
  plat::Event finished_{plat::Event::Reset::Manual};
  std::atomic<std::uint32_t> threadId_{0};
};
