/*
 * Runs one body on a platform thread and restarts it after an exception. Stop and restart are
 * coordinated through the manual-reset stop event, the finished_ event and joinMutex_, which
 * serializes start() and stop().
 */
#include "opckit/da/cmn_thread.h"

#include <exception>

#include "opckit/core/trace.h"
#include "platform/clock.h"

// The first event created takes index 0, which is kStopEventIndex.
SOCmnThread::SOCmnThread() { createEvent(true); }

SOCmnThread::~SOCmnThread() { stop(kInfinite); }

bool SOCmnThread::start() {
  return start([this] { threadMain(); });
}

bool SOCmnThread::start(std::function<void()> body) {
  std::lock_guard lock(joinMutex_);
  if (running_.load()) return false;
  thread_.join();  // a thread that ended after a timed-out stop
  // Both events are reset before the new thread exists, so a signal left by the previous stop
  // cannot end the new run at once.
  getStopEvent()->reset();
  finished_.reset();
  // Raised before the thread starts, so isRunning() is true as soon as the body may run. It is
  // dropped again if the start fails.
  running_ = true;
  bool started = thread_.start([this, body = std::move(body)] { run(body); });
  if (!started) running_ = false;
  return started;
}

void SOCmnThread::run(const std::function<void()>& body) {
  threadId_ = plat::current_thread_id();
  for (;;) {
    try {
      body();
      break;
    } catch (const std::exception& e) {
      SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "SOCmnThread::run",
                                   "Exception in thread %u: %s", threadId_.load(), e.what());
    } catch (...) {
      SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "SOCmnThread::run",
                                   "Exception in thread %u", threadId_.load());
    }
    // The routine failed: run it again after a pause unless we are stopping.
    if (getStopEvent()->wait(100)) break;
  }
  threadId_ = 0;
  // Set last, after the id is cleared; stop() waits on it before joining.
  finished_.set();
}

bool SOCmnThread::stop(std::uint32_t timeoutMs) {
  std::lock_guard lock(joinMutex_);
  if (!running_.load()) return true;
  getStopEvent()->set();
  // On a time-out running_ stays true, so the next stop() or the destructor waits for the same
  // thread again. For example, stop(0) on a busy thread returns false.
  if (!finished_.wait(timeoutMs)) return false;
  thread_.join();
  running_ = false;
  return true;
}

int SOCmnThread::createEvent(bool manualReset) {
  events_.push_back(std::make_unique<plat::Event>(manualReset ? plat::Event::Reset::Manual
                                                              : plat::Event::Reset::Auto));
  // events_ owns the events, and eventHandles_ keeps their pointers in the same order for
  // wait_any, so an event's index is its position in both.
  eventHandles_.push_back(events_.back().get());
  return static_cast<int>(events_.size() - 1);
}

plat::Event* SOCmnThread::getEvent(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= eventHandles_.size()) return nullptr;
  return eventHandles_[static_cast<std::size_t>(index)];
}

int SOCmnThread::waitForEvents(std::uint32_t timeoutMs) {
  return plat::Event::wait_any(eventHandles_, timeoutMs);
}
