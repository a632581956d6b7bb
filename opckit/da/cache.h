#pragma once
// SODaSCache: the value, quality and time stamp of one tag. Values written
// into it are converted to its datatype; a value that does not convert
// leaves the old one in place. Observers (subscribed items) hear of every
// change.
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "opckit/core/object.h"
#include "opckit/da/results.h"
#include "opckit/da/variant.h"

using SODaSTime = std::chrono::system_clock::time_point;

struct SODaSValue {
  SOCmnVariant value;
  WORD quality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;
  SODaSTime timeStamp{};
};

class SODaSCacheObserver {
 public:
  virtual void onCacheChanged(const SODaSValue& now) = 0;

 protected:
  ~SODaSCacheObserver() = default;
};

class SODaSCache : public SOCmnObject {
 public:
  explicit SODaSCache(VARTYPE datatype = VT_BSTR) : datatype_(datatype) {}

  VARTYPE getDatatype() const;
  // A new datatype converts the value held (or empties it when it cannot).
  void setDatatype(VARTYPE datatype);

  SODaSValue get() const;
  bool getValue(SOCmnVariant& value) const;
  WORD getQuality() const;
  SODaSTime getTimeStamp() const;

  // Converts and stores `value` with `timeStamp` (now when none). False, and
  // nothing changed, when the value does not convert to the datatype.
  bool setValue(const SOCmnVariant& value, const SODaSTime* timeStamp = nullptr);
  bool setQuality(WORD quality);
  // Value and quality in one step.
  bool set(const SOCmnVariant& value, WORD quality, const SODaSTime* timeStamp = nullptr);

  void addObserver(SODaSCacheObserver* observer);
  void removeObserver(SODaSCacheObserver* observer);

 private:
  // Converts and stores the value (and the quality, when given) and notifies
  // the observers; false when the value does not convert.
  bool store(const SOCmnVariant& value, const WORD* quality, const SODaSTime* timeStamp);
  void notify(const SODaSValue& now);  // observerMutex_ held

  mutable std::shared_mutex mutex_;  // readers (many client threads) share it
  VARTYPE datatype_;
  SODaSValue state_;
  // Taken around every change and its notification (before mutex_), so
  // observers hear changes in order and removeObserver() returns only after
  // a running notification has ended.
  std::mutex observerMutex_;
  // A set: one tag may have many thousands of subscribed items, each
  // removed on its own.
  std::set<SODaSCacheObserver*> observers_;
};
