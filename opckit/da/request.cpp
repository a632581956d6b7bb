#include "opckit/da/request.h"

#include "opckit/da/tag.h"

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
    std::lock_guard lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    pending_ = false;
    result_ = result;
    notified_ = notifyClient;
  }
  done_.notify_all();
  return true;
}

bool SODaSRequest::waitForCompletion(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool inTime = done_.wait_until(lock, deadline, [this] { return notified_; });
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
