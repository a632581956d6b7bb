/*
 * Guards one tag's value, quality and time stamp with a shared mutex for readers. It serializes
 * changes and their notifications with observerMutex_, which is taken before mutex_. Each change
 * copies the new state under mutex_ and releases it before notifying, so an observer can read the
 * cache during its notification without blocking on mutex_.
 */
#include "opckit/da/cache.h"

VARTYPE SODaSCache::getDatatype() const {
  std::shared_lock lock(mutex_);
  return datatype_;
}

void SODaSCache::setDatatype(VARTYPE datatype) {
  std::lock_guard lock(mutex_);
  datatype_ = datatype;
  // After a failed conversion the value is empty, so getValue then returns false.
  if (!state_.value.changeType(datatype)) state_.value.clear();
}

SODaSValue SODaSCache::get() const {
  std::shared_lock lock(mutex_);
  return state_;
}

bool SODaSCache::getValue(SOCmnVariant& value) const {
  std::shared_lock lock(mutex_);
  value = state_.value;
  // An empty variant, as after a failed type change, gives false.
  return !value.isEmpty();
}

WORD SODaSCache::getQuality() const {
  std::shared_lock lock(mutex_);
  return state_.quality;
}

SODaSTime SODaSCache::getTimeStamp() const {
  std::shared_lock lock(mutex_);
  return state_.timeStamp;
}

bool SODaSCache::setValue(const SOCmnVariant& value, const SODaSTime* timeStamp) {
  return store(value, nullptr, timeStamp);
}

bool SODaSCache::setQuality(WORD quality) {
  std::lock_guard order(observerMutex_);  // notifications keep the order of the changes
  SODaSValue now;
  {
    std::lock_guard lock(mutex_);
    // An unchanged quality returns true with no new time stamp and no notification, so setting the
    // same quality twice notifies only once.
    if (state_.quality == quality) return true;
    state_.quality = quality;
    state_.timeStamp = std::chrono::system_clock::now();
    now = state_;
  }
  notify(now);
  return true;
}

bool SODaSCache::set(const SOCmnVariant& value, WORD quality, const SODaSTime* timeStamp) {
  return store(value, &quality, timeStamp);
}

bool SODaSCache::store(const SOCmnVariant& value, const WORD* quality, const SODaSTime* timeStamp) {
  std::lock_guard order(observerMutex_);  // notifications keep the order of the changes
  SODaSValue now;
  {
    std::lock_guard lock(mutex_);
    bool ok = false;
    SOCmnVariant converted = value.converted(datatype_, &ok);
    if (!ok) return false;
    state_.value = std::move(converted);
    // setValue passes no quality, so the previous quality stays.
    if (quality) state_.quality = *quality;
    state_.timeStamp = timeStamp ? *timeStamp : std::chrono::system_clock::now();
    now = state_;
  }
  notify(now);
  return true;
}

void SODaSCache::addObserver(SODaSCacheObserver* observer) {
  std::lock_guard lock(observerMutex_);
  observers_.insert(observer);
}

void SODaSCache::removeObserver(SODaSCacheObserver* observer) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(observer);
}

void SODaSCache::notify(const SODaSValue& now) {
  for (SODaSCacheObserver* observer : observers_) observer->onCacheChanged(now);
}
