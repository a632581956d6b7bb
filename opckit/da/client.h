#pragma once
// SODaSClient: an in-process client of the kit, for tests and tools. It
// connects to an entry as a counted client (so releasing the last one calls
// the event handler's onLastClientReleased) and serves its calls through its
// own server object.
#include <chrono>
#include <utility>
#include <vector>

#include "opckit/da/entry.h"

class SODaSClient {
 public:
  using Timeout = std::chrono::milliseconds;

  explicit SODaSClient(SODaSEntry& entry);
  ~SODaSClient();
  SODaSClient(const SODaSClient&) = delete;
  SODaSClient& operator=(const SODaSClient&) = delete;

  bool isConnected() const { return server_.isNotNull(); }
  SOCmnPointer<SODaSServer> getServer() const { return server_; }
  // Releases the connection (also done by the destructor).
  void release();

  HRESULT browse(const SOCmnString& itemId, std::vector<SODaSBrowseElement>& elements,
                 SODaSBrowseFilter filter = SODaSBrowseFilter::all, const SOCmnString& nameFilter = "");
  // Reads items; maxAge 0 reads from the device.
  std::vector<SODaSItemValue> read(const std::vector<SOCmnString>& itemIds, int maxAge = 0,
                                   Timeout timeout = Timeout(5000));
  std::vector<SODaSItemValue> write(const std::vector<std::pair<SOCmnString, SOCmnVariant>>& values,
                                    bool readBack = false, Timeout timeout = Timeout(5000));
  // Subscribes items; the handle is empty when none was valid.
  SOCmnString subscribe(const std::vector<SOCmnString>& itemIds, int pingRate, int samplingRate = -1,
                        bool buffering = false, std::vector<SODaSItemValue>* initial = nullptr);
  // The changes since the last poll, waiting up to `wait` for one.
  SODaSPollResult poll(const SOCmnString& handle, Timeout wait = Timeout(0), bool returnAll = false);
  bool cancel(const SOCmnString& handle);

 private:
  SODaSEntry& entry_;
  SOCmnPointer<SODaSServer> server_;
};
