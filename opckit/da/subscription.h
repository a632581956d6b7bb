#pragma once
// SODaSSubscription: items a client watches, with the changes that its
// cache observers collected since the client's last poll. All state is
// guarded by the owning server's subscription lock.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "opckit/da/cache.h"
#include "opckit/da/server.h"

class SODaSTag;

class SODaSSubscription : public SOCmnObject {
 public:
  // The most buffered values kept per item; older ones are dropped.
  static constexpr std::size_t kMaxBufferedValues = 100;

  SODaSSubscription(SODaSServer* server, SOCmnString handle, int pingRate);
  const SOCmnString& getHandle() const { return handle_; }

 protected:
  ~SODaSSubscription() override;

 private:
  friend class SODaSServer;

  struct Item : SODaSCacheObserver {
    SODaSSubscription* owner = nullptr;
    SOCmnString itemId;
    SOCmnString clientHandle;
    VARTYPE reqType = VT_EMPTY;
    SOCmnPointer<SODaSTag> tag;
    SOCmnPointer<SODaSCache> cache;
    bool buffering = false;
    int samplingRate = 0;
    std::chrono::steady_clock::time_point nextSample{};
    // What the client saw last, and what changed since.
    bool reported = false;
    SODaSValue last;
    std::vector<SODaSValue> changes;
    bool overflow = false;

    void onCacheChanged(const SODaSValue& now) override;
  };

  void addItem(std::unique_ptr<Item> item);
  void observe();
  void stopObserving();
  bool hasChanges() const;
  SODaSPolledList collect(bool all);
  // Buffered values beyond each item's latest change.
  std::size_t bufferedValues() const;

  SODaSServer* server_;
  SOCmnString handle_;
  std::string peer_;  // the client's network address ("" for none)
  const int pingRate_;
  std::vector<std::unique_ptr<Item>> items_;
  bool observing_ = false;
  bool polling_ = false;
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point lastActivity_;
};
