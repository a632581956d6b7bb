#pragma once
// SODaSServer: the kit's server object of one client. Front ends (the
// in-process client, OPC XML-DA) serve every client call through it.
// Before a call that needs the address space it asks
// waitForNameSpaceStartup(), before reads and writes also
// waitForIOStartup(); a result other than 0 becomes the call's result.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "opckit/da/cache.h"
#include "opckit/da/cmn_thread.h"
#include "opckit/da/results.h"
#include "opckit/da/variant.h"

class SODaSEntry;
class SODaSNode;
struct SODaSBranchMemo;
class SODaSTag;
class SODaSSubscription;

using SODaSDeadline = std::chrono::steady_clock::time_point;
// How a server object reaches its COM client: sends the client a shutdown
// request with the reason (the client's connection may be gone already).
using SODaSComClientLink = std::function<void(const SOCmnString& reason)>;

// The outcome of one item of a read, write or subscribe; its caller knows
// which item it is.
struct SODaSItemResult {
  HRESULT result = S_OK;
  bool hasValue = false;  // value, quality and time stamp are valid
  WORD quality = OPC_QUALITY_BAD;
  SODaSTime timeStamp{};
  SOCmnVariant value;
};

// An outcome that names its item: a refresh's change, an in-process
// client's result.
struct SODaSItemValue : SODaSItemResult {
  SOCmnString itemId;
};

inline constexpr std::uint32_t SODAS_NO_OUTCOME = UINT32_MAX;

// The outcome of one item of a read or write. An item the call serves
// gets a place in the call's outcomes (a value, or why it has none); an
// item it refuses (unknown, of the wrong access ...) has only its result,
// so a call of many such items takes no room for values.
struct SODaSItemOutcome {
  HRESULT result = S_OK;  // a failure set by the caller refuses the item
  std::uint32_t outcome = SODAS_NO_OUTCOME;

  // The item's outcome among a call's `outcomes`.
  SODaSItemResult outcomeIn(const std::vector<SODaSItemResult>& outcomes) const {
    if (outcome != SODAS_NO_OUTCOME) return outcomes[outcome];
    SODaSItemResult refused;
    refused.result = result;
    return refused;
  }
};

struct SODaSReadItem : SODaSItemOutcome {
  std::string_view itemId;  // the caller's text, which outlives the read
  int maxAge = 0;             // ms; 0: read from the device
  VARTYPE reqType = VT_EMPTY;  // VT_EMPTY: the tag's own datatype
};

inline constexpr std::uint32_t SODAS_NO_VALUE = UINT32_MAX;

// One item of a write: its outcome is the value read back, when asked for
// (never of a write-only item).
struct SODaSWriteItem : SODaSItemOutcome {
  std::string_view itemId;  // the caller's text, which outlives the write
  std::uint32_t value = SODAS_NO_VALUE;  // its place among the write's values; none: no value to write
  bool withQuality = false;    // the client also wrote a quality
  bool withTimeStamp = false;  // ... or a time stamp
};

enum class SODaSBrowseFilter { all, branch, item };

struct SODaSBrowseElement {
  SOCmnString name;
  SOCmnString itemId;
  bool isItem = false;
  bool hasChildren = false;
  SOCmnPointer<SODaSTag> tag;  // for items
};

// A text of each of a request's items that most of them share (their path,
// their client handle): only the items whose own text differs from the
// shared one take room.
class SODaSItemTexts {
 public:
  // Adds the text of the `item`-th item (items in order); `shared` is that
  // of most, which takes no room.
  void add(std::size_t item, std::string_view text, std::string_view shared);
  // The text of the `item`-th item.
  std::string_view of(std::size_t item) const;

 private:
  std::string_view shared_;
  std::vector<std::pair<std::size_t, std::string_view>> others_;  // by item, in order
};

struct SODaSSubscribeItem {
  std::string_view itemId;  // the caller's text, which outlives the call
  int samplingRate = -1;  // ms; -1: the list's rate
  VARTYPE reqType = VT_EMPTY;
  bool buffering = false;
  // Results
  HRESULT result = S_OK;  // a failure set by the caller refuses the item
  int revisedSamplingRate = 0;
};

struct SODaSPollOptions {
  std::vector<SOCmnString> handles;  // each subscription is answered once, however often it is named
  bool hasHoldTime = false;
  SODaSTime holdTime{};
  int waitTime = 0;  // ms after the hold time
  bool returnAllItems = false;
  // The most polls of this server that may hold or wait at once; a poll
  // past it is answered at once, with the time its hold and wait would
  // have ended (SODaSPollResult::answerAt).
  std::size_t maxWaitingPolls = SIZE_MAX;
};

struct SODaSPolledItem {
  std::size_t index = 0;  // position in the subscription
  SOCmnString clientHandle;
  SODaSItemValue value;
  bool overflow = false;
};

struct SODaSPolledList {
  SOCmnString handle;
  std::vector<SODaSPolledItem> items;
};

struct SODaSPollResult {
  HRESULT result = S_OK;  // E_BUSY-like failure of the whole call
  std::vector<SOCmnString> invalidHandles;
  std::vector<SODaSPolledList> lists;
  bool bufferOverflow = false;
  // For a poll that could not hold or wait (past maxWaitingPolls): when
  // its hold and wait times would have ended; the front end answers it
  // then, so a client that polls again at once does not spin the server.
  std::optional<SODaSDeadline> answerAt;
};

inline constexpr HRESULT SODAS_E_BUSY = static_cast<HRESULT>(0x800700AAu);  // ERROR_BUSY
inline constexpr HRESULT SODAS_E_INVALIDHOLDTIME = static_cast<HRESULT>(0xC0040300u);
// The longest hold time and wait time of a refresh.
inline constexpr std::chrono::minutes SODAS_MAX_REFRESH_WAIT{10};
// What one server object keeps for its subscriptions at most (a front end
// serves all its clients through one): subscriptions, their items, and the
// buffered values beyond each item's latest change. A subscription past
// the first two is refused with E_OUTOFMEMORY; past the third, buffering
// items keep their latest changes and report an overflow.
inline constexpr std::size_t SODAS_MAX_SUBSCRIPTIONS = 1000;
inline constexpr std::size_t SODAS_MAX_SUBSCRIBED_ITEMS = 20000;
// The share of the first two that the clients of one network address may
// hold, so that one peer cannot take them from all others.
inline constexpr std::size_t SODAS_MAX_SUBSCRIPTIONS_PER_PEER = SODAS_MAX_SUBSCRIPTIONS / 4;
inline constexpr std::size_t SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER = SODAS_MAX_SUBSCRIBED_ITEMS / 4;
inline constexpr std::size_t SODAS_MAX_BUFFERED_VALUES = 20000;

class SODaSServer : public SOCmnObject {
 public:
  SODaSServer();

  virtual int waitForNameSpaceStartup() { return 0; }
  virtual int waitForIOStartup() { return 0; }

  SODaSEntry* getEntry() const { return entry_; }

  // Ends every waiting refresh at once, and makes new ones return at once,
  // until resumeWaits() (the entry stops and starts its servers so). Reads
  // and writes waiting for the application end too: their requests complete
  // with E_FAIL.
  void abortWaits();
  void resumeWaits();

  // The server asks its client to disconnect (it is shutting down): the
  // reason is kept, and a COM client gets it on its connection.
  virtual void sendShutdownRequest(const SOCmnString& reason);
  SOCmnString getShutdownReason();
  // True for the server object of a client connected through COM (the
  // local object-call layer), false for in-process clients.
  bool isCOMClient() const { return static_cast<bool>(comClient_); }

  // The children of the branch at `itemId` ("" the root); OPC_E_UNKNOWNITEMID
  // when there is none. A leaf has no children.
  HRESULT browse(const SOCmnString& itemId, SODaSBrowseFilter filter, const SOCmnString& nameFilter,
                 std::vector<SODaSBrowseElement>& elements);
  SOCmnPointer<SODaSTag> findTag(const SOCmnString& itemId);
  SOCmnPointer<SODaSNode> findNode(const SOCmnString& itemId);

  // Reads `items`: each item it reads gets its place in `outcomes`. An
  // item the caller has refused already (its result a failure) keeps that
  // result and is not read.
  HRESULT read(std::vector<SODaSReadItem>& items, std::vector<SODaSItemResult>& outcomes, SODaSDeadline deadline);
  // Writes `items`, each its value among `values`; with `readBack`, each
  // item written (and readable) gets the value read back in `outcomes`. An
  // item the caller has refused is not written.
  HRESULT write(std::vector<SODaSWriteItem>& items, const std::vector<SOCmnVariant>& values, bool readBack,
                std::vector<SODaSItemResult>& outcomes, SODaSDeadline deadline);

  // Creates a subscription of `items`, the i-th with the i-th of
  // `clientHandles` (results filled in; an item whose result is a failure
  // already keeps it and is not looked for). `initial` gets an entry for
  // each item that succeeds, in order: its value at hand when
  // `returnValues` is set. The handle is empty when no item was valid (no
  // subscription is then created). An item listed
  // again with the same handle, type, rate and buffering is taken once.
  // The handle is 128 random bits (32 hexadecimal digits). The
  // subscription lives while it is polled within its ping rate (at most the
  // entry's subscription expiry). E_OUTOFMEMORY past the subscription bounds,
  // or past the share of them of the client's network address `peer` (none
  // when empty).
  HRESULT subscribe(std::vector<SODaSSubscribeItem>& items, const SODaSItemTexts& clientHandles, int listSamplingRate,
                    int pingRate, bool returnValues, std::vector<SODaSItemResult>& initial, SOCmnString& handle,
                    const std::string& peer = {});
  // Collects the changes of the subscriptions named; waits by the hold and
  // wait times of `options`.
  SODaSPollResult poll(const SODaSPollOptions& options);
  bool cancelSubscription(const SOCmnString& handle);
  std::size_t getSubscriptionCount();

  // Starts (or joins) a device read of `tag`; none when the tag cannot be
  // read from the device (queued without a queue).
  static SOCmnPointer<class SODaSRequest> startDeviceRead(SODaSEntry* entry, const SOCmnPointer<SODaSTag>& tag);

 protected:
  ~SODaSServer() override;

 private:
  friend class SODaSEntry;
  friend class SODaSSubscription;
  void attach(SODaSEntry* entry, SODaSComClientLink comClient) {
    entry_ = entry;
    comClient_ = std::move(comClient);
  }
  // Starts the read of one item: refuses it, or gives it an outcome (and
  // a device request when its value is to come from the device).
  void readItem(SODaSTime now, SODaSReadItem& item, SODaSTag* tag, std::vector<SODaSItemResult>& outcomes,
                std::vector<SOCmnPointer<class SODaSRequest>>& requests);
  void finishRead(SODaSItemResult& out, const SODaSTag* tag, VARTYPE reqType,
                  const SOCmnPointer<class SODaSRequest>& request, SODaSDeadline deadline);
  HRESULT startWrite(const SODaSWriteItem& item, const SOCmnVariant& value, SOCmnPointer<class SODaSRequest>& request);
  // Waits until `request` completes or `deadline` passes (false).
  bool waitForRequest(const SOCmnPointer<class SODaSRequest>& request, SODaSDeadline deadline);
  SODaSItemResult addSubscribedItem(SODaSSubscription& subscription, SOCmnPointer<SODaSTag> tag,
                                    SODaSSubscribeItem& wanted, std::string_view clientHandle, int listSamplingRate,
                                    int fastest, bool returnValues);
  void expireSubscriptions();
  // Takes a subscription out (under the subscription lock); the caller
  // stops its observing afterwards.
  void removeSubscription(std::map<std::string, SOCmnPointer<SODaSSubscription>>::iterator it);
  std::chrono::milliseconds lifetimeOf(const SODaSSubscription& subscription) const;
  void sampleSubscriptions();
  void maintenanceLoop();
  std::vector<SOCmnPointer<SODaSSubscription>> takeSubscriptions(const std::vector<SOCmnString>& handles,
                                                                  std::vector<SOCmnString>& invalid);

  SODaSEntry* entry_ = nullptr;
  SODaSComClientLink comClient_;  // set before the server is published, then constant
  SOCmnString shutdownReason_;
  bool waitsAborted_ = false;
  std::vector<class SODaSRequest*> waitingRequests_;  // reads and writes waited for now
  // Subscriptions: one lock and one condition for all of this server's.
  std::mutex subscriptionMutex_;
  std::condition_variable subscriptionChanged_;
  std::map<std::string, SOCmnPointer<SODaSSubscription>> subscriptions_;
  std::size_t subscribedItems_ = 0;
  struct PeerShare {
    std::size_t subscriptions = 0;
    std::size_t items = 0;
  };
  std::map<std::string, PeerShare> peerShares_;  // by network address
  std::size_t bufferedValues_ = 0;  // beyond each item's latest change
  std::size_t waitingPolls_ = 0;
  SOCmnThread maintenance_;
};
