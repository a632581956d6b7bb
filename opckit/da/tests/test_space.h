#pragma once
// A small address space for the kit's tests and benchmark, with a test
// "application" that serves queued (device I/O mode 2) requests on its own
// thread, either at once or only when the test says so.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "opckit/core/list.h"
#include "opckit/da/cmn_thread.h"
#include "opckit/da/entry.h"
#include "opckit/da/tag.h"

namespace kittest {

class TestApp;

// A tag whose requests go to the test application's queue.
class QueuedTag : public SODaSTag {
 public:
  explicit QueuedTag(TestApp& app) : app_(app) { setDeviceIOMode(queue); }
  SOCmnList<SODaSRequest>* getReadQueue() override;
  plat::Event* getReadEvent() override;
  SOCmnList<SODaSRequest>* getWriteQueue() override { return getReadQueue(); }
  plat::Event* getWriteEvent() override { return getReadEvent(); }

 private:
  TestApp& app_;
};

// Serves the queue: with `autoComplete` every request completes at once
// (a read stores `deviceValue` first); otherwise requests wait in `held`
// until the test completes them.
class TestApp {
 public:
  TestApp() : event_(thread_.createEvent()) {
    thread_.start([this] { run(); });
  }
  ~TestApp() { thread_.stop(); }

  SOCmnList<SODaSRequest> queue;
  std::atomic<bool> autoComplete{true};
  std::atomic<int> deviceValue{7};
  std::atomic<int> requestsSeen{0};

  plat::Event* event() { return thread_.getEvent(event_); }

  // Requests handed to the application and not yet completed.
  std::vector<SOCmnPointer<SODaSRequest>> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Waits until `count` requests are held (bounded).
  bool waitHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }
  void completeHeld(HRESULT result = S_OK) {
    std::vector<SOCmnPointer<SODaSRequest>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(held_);
    }
    for (auto& r : taken) serve(r, result);
  }

 private:
  void serve(const SOCmnPointer<SODaSRequest>& r, HRESULT result) {
    if (r->isRead() && SUCCEEDED(result))
      r->getItemTag()->getCache()->set(SOCmnVariant(static_cast<std::int32_t>(deviceValue.load())), OPC_QUALITY_GOOD);
    if (r->isWrite() && SUCCEEDED(result)) {
      SOCmnVariant v;
      r->getWriteValue(v);
      r->getItemTag()->getCache()->setValue(v);
    }
    r->complete(result, false, 64, false, true);
  }

  void run() {
    while (thread_.waitForEvents() != SOCmnThread::kStopEventIndex) {
      SOCmnPointer<SODaSRequest> r;
      while (queue.removeHead(&r)) {
        ++requestsSeen;
        if (autoComplete) {
          serve(r, S_OK);
          continue;
        }
        r->pending();
        std::lock_guard lock(mutex_);
        held_.push_back(r);
        changed_.notify_all();
      }
    }
  }

  SOCmnThread thread_;
  int event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SOCmnPointer<SODaSRequest>> held_;
};

inline SOCmnList<SODaSRequest>* QueuedTag::getReadQueue() { return &app_.queue; }
inline plat::Event* QueuedTag::getReadEvent() { return app_.event(); }

inline SOCmnPointer<SODaSTag> addTag(const SOCmnPointer<SODaSNode>& parent, const char* name, VARTYPE type,
                                     DWORD rights, const SOCmnVariant& value) {
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName(name);
  tag->setNativeDatatype(type);
  tag->setAccessRights(rights);
  tag->getCache()->set(value, OPC_QUALITY_GOOD);
  parent->addLeaf(tag);
  return tag;
}

// Dev.Temp (double, rw), Dev.Count (int, r), Dev.Name (string, rw),
// Dev.Flag (bool, rw), Dev.Secret (int, write only), Dev.Broken (quality 12),
// Dev.Queued (mode 2, int, rw), Bulk.Item00 ... Bulk.Item49 (double, r),
// Empty (a branch without children).
inline void buildTestSpace(SODaSEntry& entry, TestApp& app) {
  SOCmnPointer<SODaSNode> root = entry.getNameSpaceRoot();
  auto dev = SOCmnNew<SODaSNode>(SOCmnString("Dev"));
  root->addBranch(dev);
  addTag(dev, "Temp", VT_R8, OPC_READABLE | OPC_WRITEABLE, SOCmnVariant(21.5));
  addTag(dev, "Count", VT_I4, OPC_READABLE, SOCmnVariant(std::int32_t{42}));
  addTag(dev, "Name", VT_BSTR, OPC_READABLE | OPC_WRITEABLE, SOCmnVariant("scale"));
  addTag(dev, "Flag", VT_BOOL, OPC_READABLE | OPC_WRITEABLE, SOCmnVariant(true));
  addTag(dev, "Secret", VT_I4, OPC_WRITEABLE, SOCmnVariant(std::int32_t{1}));
  auto broken = addTag(dev, "Broken", VT_R8, OPC_READABLE, SOCmnVariant(0.0));
  broken->getCache()->setQuality(OPC_QUALITY_DEVICE_FAILURE);
  auto queued = SOCmnPointer<SODaSTag>(new QueuedTag(app));
  queued->setName("Queued");
  queued->setNativeDatatype(VT_I4);
  queued->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
  dev->addLeaf(queued);
  auto bulk = SOCmnNew<SODaSNode>(SOCmnString("Bulk"));
  root->addBranch(bulk);
  for (int i = 0; i < 50; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Item%02d", i);
    addTag(bulk, name, VT_R8, OPC_READABLE, SOCmnVariant(i + 0.5));
  }
  root->addBranch(SOCmnNew<SODaSNode>(SOCmnString("Empty")));
}

}  // namespace kittest
