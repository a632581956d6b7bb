#pragma once
// SODaSTag: a leaf of the address space, the item clients read and write.
#include <atomic>

#include "opckit/core/list.h"
#include "opckit/da/cache.h"
#include "opckit/da/element.h"
#include "opckit/da/request.h"
#include "platform/event.h"

class SODaSTag : public SOCmnElement {
 public:
  // Device I/O modes: how a read or write that must reach the device is served.
  enum DeviceIOMode {
    // At once on the client's thread: writes go into the cache, then
    // handleRequest() runs; reads are answered from the cache.
    cache = 1,
    // Queued: the request goes into the tag's read or write queue, the
    // queue's event is set, and the application completes it later.
    queue = 2,
  };
  // Update modes: report tags push their values to subscribed items
  // (updateConnectedItems); poll tags are sampled by the kit.
  enum UpdateMode { poll = 0, report = 0x80 };

  SODaSTag();

  DWORD getAccessRights() const { return accessRights_; }
  void setAccessRights(DWORD rights) { accessRights_ = rights; }
  VARTYPE getNativeDatatype() const { return nativeDatatype_; }
  void setNativeDatatype(VARTYPE datatype);
  int getDeviceIOMode() const { return deviceIOMode_; }
  void setDeviceIOMode(int mode) { deviceIOMode_ = mode; }
  int getUpdateMode() const { return updateMode_; }
  void setUpdateMode(int mode) { updateMode_ = mode; }

  // The tag's value cache (every tag has one from its construction).
  SOCmnPointer<SODaSCache> getCache() const { return cache_; }
  // The same without a counted reference, for the kit's hot paths.
  SODaSCache* valueCache() const { return cache_.get(); }
  // Ask the processor to fetch what a read of the tag's value touches (a
  // hint; a large read names more tags than the caches hold): the tag
  // itself, and once it is there, its value cache.
  void prefetch() const { __builtin_prefetch(&accessRights_); }
  void prefetchCache() const { __builtin_prefetch(cache_.get()); }

  // Serves one read or write request. The default completes it: a queued
  // write puts its value into the cache first.
  virtual void handleRequest(SODaSRequest* request);

  // The queues and events of queued requests (none by default).
  virtual SOCmnList<SODaSRequest>* getReadQueue() { return nullptr; }
  virtual plat::Event* getReadEvent() { return nullptr; }
  virtual SOCmnList<SODaSRequest>* getWriteQueue() { return nullptr; }
  virtual plat::Event* getWriteEvent() { return nullptr; }

  // Report mode: sets the value and quality for every client item connected
  // to the tag (through the tag's cache, which they observe).
  bool updateConnectedItems(const SOCmnVariant& value, WORD quality, const SODaSTime* timeStamp = nullptr);

 protected:
  ~SODaSTag() override = default;

 private:
  std::atomic<DWORD> accessRights_{OPC_READABLE};
  std::atomic<VARTYPE> nativeDatatype_{VT_BSTR};
  std::atomic<int> deviceIOMode_{cache};
  std::atomic<int> updateMode_{poll};
  const SOCmnPointer<SODaSCache> cache_;
};
