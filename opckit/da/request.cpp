#include "opckit/da/request.h"

#include <algorithm>
#include <cstdint>

#include "opckit/da/tag.h"
#include "platform/process.h"

SODaSRequest::SODaSRequest(Operation operation, const SOCmnPointer<SODaSTag>& tag, SOCmnVariant writeValue)
    : operation_(operation),
      tag_(tag),
      writeValue_(std::move(writeValue)),
      startTime_(std::chrono::system_clock::now()) {}

bool SODaSRequest::getWriteValue(SOCmnVariant& value) const {
  if (operation_ != write) return false;
  value = writeValue_;
  return true;
}

void SODaSRequest::pending() {
  std::lock_guard lock(mutex_);
  if (!completed_) pending_ = true;
}

bool SODaSRequest::beginHandOff() {
  std::lock_guard lock(mutex_);
  if (completed_ || pending_) return false;
  inHand_ = true;
  return true;
}

bool SODaSRequest::endHandOff() {
  std::lock_guard lock(mutex_);
  inHand_ = false;
  done_.notify_all();  // a client past its deadline waits for the hand-off's end
  return !completed_ && !pending_;
}

bool SODaSRequest::join() {
  std::lock_guard lock(mutex_);
  if (withdrawn_) return false;
  ++waiters_;
  return true;
}

bool SODaSRequest::isPending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool SODaSRequest::isCompleted() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

bool SODaSRequest::isWithdrawn() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

HRESULT SODaSRequest::getResult() const {
  std::lock_guard lock(mutex_);
  return result_;
}

bool SODaSRequest::complete(HRESULT result, bool applyWriteQuality, WORD writeQuality, bool applyWriteTime,
                            bool notifyClient) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return false;
  }
  if (operation_ == write && SUCCEEDED(result) && tag_ && (applyWriteQuality || applyWriteTime)) {
    SOCmnPointer<SODaSCache> cache = tag_->getCache();
    if (applyWriteQuality) cache->setQuality(writeQuality);
    if (applyWriteTime) {
      SOCmnVariant value;
      cache->getValue(value);
      cache->setValue(value, &startTime_);
    }
  }
  {
    // Marked under the lock that the waiting client looks under before it
    // sleeps: a completion in between would otherwise wake no one, and the
    // client would sleep until its deadline.
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    pending_ = false;
    result_ = result;
    if (notifyClient) notified_ = true;
  }
  done_.notify_all();
  return true;
}

namespace {

// The waiting client's thread has just handed its request to the device's
// threads, and on this machine (virtual processors that halt while idle) a
// sleeping thread woken from another processor waits 20 to 35 us for it. So
// the wait looks for the completion this long, with a pause between looks,
// before it sleeps: a request completed meanwhile is taken without a sleep.
// One waiter spins at a time, so that many busy clients take at most one
// processor's time from the threads that serve them, and none while the
// machine has no processor to spare: there the serving threads wait for a
// processor themselves, the completion comes long after the spin, and the
// spin only takes a processor from them.
constexpr std::chrono::microseconds kCompletionSpin{100};
std::atomic<bool> someoneSpins{false};

// plat::processors_to_spare(), asked of the system at most once a second.
bool processorsToSpare() {
  static std::atomic<std::int64_t> askedAt{0};
  static std::atomic<bool> spare{true};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = askedAt.load(std::memory_order_relaxed);
  if (now != last && askedAt.compare_exchange_strong(last, now)) spare = plat::processors_to_spare();
  return spare.load(std::memory_order_relaxed);
}

void relaxProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool SODaSRequest::waitForCompletion(std::chrono::steady_clock::time_point deadline) {
  if (processorsToSpare() && !someoneSpins.exchange(true)) {
    const auto spinEnd = std::min(deadline, std::chrono::steady_clock::now() + kCompletionSpin);
    while (!notified_ && std::chrono::steady_clock::now() < spinEnd) relaxProcessor();
    someoneSpins = false;
  }
  std::unique_lock lock(mutex_);
  const bool inTime = done_.wait_until(lock, deadline, [this] { return notified_.load(); });
  if (waiters_ > 0) --waiters_;
  if (inTime || completed_) return true;
  done_.wait(lock, [this] { return completed_ || !inHand_; });
  if (pending_ && operation_ == write) done_.wait(lock, [this] { return completed_; });
  if (completed_) return true;
  if (!pending_ && waiters_ == 0) {
    withdrawn_ = completed_ = true;
    result_ = E_TIMEDOUT;
    done_.notify_all();
  }
  return false;
}
