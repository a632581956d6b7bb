#pragma once
// SODaSRequest: one read or write of one tag by a client. A tag that serves
// it later marks it pending(); complete() ends it, after which the kit
// answers the client from the tag's cache (reads) or with the result.
//
// The thread serving a queue marks the hand-off of a request to its tag
// with beginHandOff() and endHandOff(); a client whose deadline
// passes while the request still waits in the queue withdraws it, so a
// request answered E_TIMEDOUT never reaches the device afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "opckit/core/object.h"
#include "opckit/da/cache.h"
#include "opckit/da/results.h"
#include "opckit/da/variant.h"

class SODaSTag;

class SODaSRequest : public SOCmnObject {
 public:
  enum Operation { read = 1, write = 2 };

  SODaSRequest(Operation operation, const SOCmnPointer<SODaSTag>& tag, SOCmnVariant writeValue = {});

  Operation getOperation() const { return operation_; }
  bool isRead() const { return operation_ == read; }
  bool isWrite() const { return operation_ == write; }
  SOCmnPointer<SODaSTag> getItemTag() const { return tag_; }
  // The written value (converted to the tag's datatype); false for a read.
  bool getWriteValue(SOCmnVariant& value) const;
  SODaSTime getStartTime() const { return startTime_; }

  // Marks the request as served later; it stays wherever it is queued.
  void pending();
  // The serving thread's hand-off: false when the request is completed
  // (or withdrawn) or pending, else it is in hand until endHandOff(),
  // which returns true when the request still waits (neither completed nor
  // pending).
  bool beginHandOff();
  bool endHandOff();
  // A client that will wait for the request (reads of one tag share one);
  // false when it was withdrawn meanwhile.
  bool join();
  bool isPending() const;
  bool isCompleted() const;
  // Completed with E_TIMEDOUT at a client's deadline, never handed to its tag since.
  bool isWithdrawn() const;
  HRESULT getResult() const;

  // Completes the request with `result`. For a successful write,
  // `applyWriteQuality` sets the cache's quality to `writeQuality` and
  // `applyWriteTime` stamps the cache with the request's start time.
  // `notifyClient` false completes without waking the waiting client, which
  // then answers at its deadline. Returns false when it was completed before.
  bool complete(HRESULT result = S_OK, bool applyWriteQuality = false, WORD writeQuality = OPC_QUALITY_UNCERTAIN,
                bool applyWriteTime = false, bool notifyClient = true);

  // Waits as a joined client until the request is completed or `deadline`
  // passes; false when it passed. At the deadline a request still waiting
  // in the queue is withdrawn (completed with E_TIMEDOUT) unless another
  // client still waits for it; a request being handed over is waited for
  // until the hand-off ends; a write its tag has taken (pending) is waited
  // for until it completes with its own result (the client must learn
  // whether the device carried it out).
  bool waitForCompletion(std::chrono::steady_clock::time_point deadline);

 private:
  const Operation operation_;
  const SOCmnPointer<SODaSTag> tag_;
  const SOCmnVariant writeValue_;
  const SODaSTime startTime_;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  bool pending_ = false;
  bool completed_ = false;
  bool inHand_ = false;    // being handed to its tag by the serving thread
  bool withdrawn_ = false;
  int waiters_ = 0;
  std::atomic<bool> notified_{false};  // completed with notifyClient: the waiter's spin looks at it
  HRESULT result_ = S_OK;
};
