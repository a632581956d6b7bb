/*
 * Serves a data access client's browse, read, write, subscribe and poll calls against the entry's
 * name space of tags. A read looks up its tags, answers from a fresh enough cache, and otherwise
 * starts device reads, then waits for all of them up to one deadline and answers from the cache. A
 * write converts its value, runs or queues it, and waits for its result. Subscriptions live in a
 * map keyed by a random handle under subscriptionMutex_, with global and per-peer limits. A
 * background maintenance loop expires idle subscriptions and samples polled tags, while poll
 * blocks on subscriptionChanged_ until its hold and wait times pass.
 */
#include "opckit/da/server.h"

#include <algorithm>
#include <random>
#include <set>
#include <string_view>
#include <tuple>

#include "opckit/da/entry.h"
#include "opckit/da/name_filter.h"
#include "opckit/da/request.h"
#include "opckit/da/subscription.h"
#include "opckit/da/tag.h"

namespace {

using Clock = std::chrono::steady_clock;

// Queued tags are sampled at most this often.
constexpr int kFastestQueuedSampling = 100;
// Used when neither the item nor its list asks for a sampling rate, which they signal with a
// negative rate.
constexpr int kDefaultSampling = 1000;
// The maintenance loop wakes this often to expire subscriptions and sample polled tags.
constexpr auto kMaintenanceTick = 50;  // ms

// The startup waits report 0 when startup is done. Any other value fails the call with E_FAIL.
HRESULT startupResult(int wait) { return wait == 0 ? S_OK : E_FAIL; }

// Accepts "a.b" but rejects "", ".a", "a." and "a..b", so a dot only ever separates two non-empty
// names.
bool validItemId(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.back() != '.' && id.find("..") == std::string_view::npos;
}

// Finds the tag of an item, or tells why there is none.
HRESULT lookUp(const SODaSNode* root, std::string_view itemId, SOCmnPointer<SODaSTag>& tag) {
  // A malformed id is reported as invalid before any search. With no root, every valid id is
  // unknown.
  if (!validItemId(itemId)) return OPC_E_INVALIDITEMID;
  tag = root ? root->findTag(itemId) : nullptr;
  return tag ? S_OK : OPC_E_UNKNOWNITEMID;
}

// A reading as the client wants it.
void fill(SODaSItemResult& out, SODaSValue& reading, VARTYPE wanted, VARTYPE native) {
  // VT_EMPTY means the client wants the tag's own type. A matching type moves the value out of
  // `reading`, so callers pass a copy or a local. If conversion fails, the result is E_BADTYPE and
  // hasValue stays false.
  VARTYPE target = wanted == VT_EMPTY ? native : wanted;
  if (reading.value.vt() == target) {
    out.value = std::move(reading.value);
  } else {
    bool ok = false;
    out.value = reading.value.converted(target, &ok);
    if (!ok) {
      out.result = OPC_E_BADTYPE;
      return;
    }
  }
  out.quality = reading.quality;
  out.timeStamp = reading.timeStamp;
  out.hasValue = true;
}

// Takes one snapshot of the cache, so the value, quality and time stamp all come from the same
// reading.
void fillFromCache(SODaSItemResult& out, const SODaSTag* tag, VARTYPE wanted) {
  SODaSValue reading = tag->valueCache()->get();
  fill(out, reading, wanted, tag->getNativeDatatype());
}

// Runs a request of a tag that is served at once.
void serveAtOnce(const SOCmnPointer<SODaSTag>& tag, const SOCmnPointer<SODaSRequest>& request) {
  // The tag's handler may complete the request or mark it pending. If it does neither, the request
  // is completed with S_OK here, so waitForRequest returns at once.
  tag->handleRequest(request.get());
  if (!request->isCompleted() && !request->isPending()) request->complete(S_OK);
}

// Converts a written value to the tag's type: E_BADTYPE when it is no value
// of that kind, E_RANGE when it is one but does not fit.
HRESULT convertWritten(const SOCmnVariant& value, VARTYPE native, SOCmnVariant& converted) {
  // An empty value is never written. If conversion to the native type fails, the result is E_RANGE
  // only when the tag is numeric and the value does convert to VT_R8. Otherwise it is E_BADTYPE,
  // and a VT_BOOL or VT_BSTR tag always gets E_BADTYPE.
  if (value.isEmpty()) return OPC_E_BADTYPE;
  bool ok = false;
  converted = value.converted(native, &ok);
  if (ok) return S_OK;
  bool numeric = native != VT_BSTR && native != VT_BOOL && native != VT_EMPTY;
  bool isNumber = false;
  value.converted(VT_R8, &isNumber);
  return numeric && isNumber ? OPC_E_RANGE : OPC_E_BADTYPE;
}

// A device read this client waits for. A shared read that another client's
// deadline withdrew between the look-up and the join is replaced once.
SOCmnPointer<SODaSRequest> clientDeviceRead(SODaSEntry* entry, const SOCmnPointer<SODaSTag>& tag) {
  // If join() fails, another client's deadline withdrew the shared read. The second
  // startDeviceRead then finds or makes a new one. After two withdrawals the result is nullptr,
  // which readItem answers with E_FAIL.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SOCmnPointer<SODaSRequest> request = SODaSServer::startDeviceRead(entry, tag);
    if (!request || request->join()) return request;
  }
  return nullptr;
}

}  // namespace

SODaSServer::SODaSServer() = default;

// The maintenance thread stops first, so no expiry or sampling runs while the subscriptions stop
// observing.
SODaSServer::~SODaSServer() {
  maintenance_.stop();
  for (auto& [handle, subscription] : subscriptions_) subscription->stopObserving();
}

// Completes every waiting request with E_FAIL and makes later waits fail at once until
// resumeWaits(). The notify wakes polls, whose predicates check waitsAborted_.
void SODaSServer::abortWaits() {
  std::lock_guard lock(subscriptionMutex_);
  waitsAborted_ = true;
  for (SODaSRequest* request : waitingRequests_) request->complete(E_FAIL);
  subscriptionChanged_.notify_all();
}

bool SODaSServer::waitForRequest(const SOCmnPointer<SODaSRequest>& request, SODaSDeadline deadline) {
  // The request is registered so that abortWaits can reach it. The raw pointer stays valid because
  // the caller's SOCmnPointer outlives this call. After an abort the request is already completed
  // with E_FAIL, so waitForCompletion returns true and the caller reads E_FAIL as its result.
  if (request->isCompleted()) return true;  // served at once: nothing to wait for
  {
    std::lock_guard lock(subscriptionMutex_);
    if (waitsAborted_) request->complete(E_FAIL);
    waitingRequests_.push_back(request.get());
  }
  bool completed = request->waitForCompletion(deadline);
  std::lock_guard lock(subscriptionMutex_);
  // The entry was pushed above under the same mutex and only this call removes it, so find never
  // returns end().
  waitingRequests_.erase(std::find(waitingRequests_.begin(), waitingRequests_.end(), request.get()));
  return completed;
}

void SODaSServer::resumeWaits() {
  std::lock_guard lock(subscriptionMutex_);
  waitsAborted_ = false;
}

// The reason is stored before the callback runs, so getShutdownReason() already returns it during
// the callback.
void SODaSServer::sendShutdownRequest(const SOCmnString& reason) {
  {
    std::lock_guard lock(subscriptionMutex_);
    shutdownReason_ = reason;
  }
  if (comClient_) comClient_(reason);
}

SOCmnString SODaSServer::getShutdownReason() {
  std::lock_guard lock(subscriptionMutex_);
  return shutdownReason_;
}

// Without an entry there is no name space, so no tag is ever found.
SOCmnPointer<SODaSTag> SODaSServer::findTag(const SOCmnString& itemId) {
  if (!entry_) return nullptr;
  return entry_->getNameSpaceRoot()->findTag(itemId.view());
}

// An empty id names the root node itself.
SOCmnPointer<SODaSNode> SODaSServer::findNode(const SOCmnString& itemId) {
  if (!entry_) return nullptr;
  SOCmnPointer<SODaSNode> root = entry_->getNameSpaceRoot();
  return itemId.isEmpty() ? root : root->findNode(itemId.view());
}

HRESULT SODaSServer::browse(const SOCmnString& itemId, SODaSBrowseFilter filter, const SOCmnString& nameFilter,
                            std::vector<SODaSBrowseElement>& elements) {
  elements.clear();
  // The filter is checked by matching an empty name against it: matchPattern clears validFilter
  // when the pattern is malformed.
  if (HRESULT hr = startupResult(waitForNameSpaceStartup()); FAILED(hr)) return hr;
  bool validFilter = true;
  sodas::matchPattern("", nameFilter.view(), &validFilter);
  if (!validFilter) return OPC_E_INVALIDFILTER;
  SOCmnPointer<SODaSNode> node = findNode(itemId);
  // An id that names a tag rather than a node browses to no elements, with S_OK. An id that names
  // neither is unknown.
  if (!node) return findTag(itemId) ? S_OK : OPC_E_UNKNOWNITEMID;
  // Branches are listed unless only items are wanted, and leaves unless only branches are wanted.
  // Leaves carry their tag and never report children.
  if (filter != SODaSBrowseFilter::item) {
    for (const auto& branch : node->getBranches()) {
      if (!sodas::matchPattern(branch->getName().view(), nameFilter.view())) continue;
      elements.push_back({branch->getName(), branch->getItemID(), false, branch->hasChildren(), nullptr});
    }
  }
  if (filter != SODaSBrowseFilter::branch) {
    for (const auto& leaf : node->getLeaves()) {
      if (!sodas::matchPattern(leaf->getName().view(), nameFilter.view())) continue;
      elements.push_back({leaf->getName(), leaf->getItemID(), true, false, leaf});
    }
  }
  return S_OK;
}

// A tag not served through a queue gets a new request, run on the calling thread. A queued tag
// shares one pending read held by the entry, so concurrent readers cause one device read. isNew is
// not used here.
SOCmnPointer<SODaSRequest> SODaSServer::startDeviceRead(SODaSEntry* entry, const SOCmnPointer<SODaSTag>& tag) {
  if (tag->getDeviceIOMode() != SODaSTag::queue) {
    auto request = SOCmnNew<SODaSRequest>(SODaSRequest::read, tag);
    serveAtOnce(tag, request);
    return request;
  }
  bool isNew = false;
  return entry->joinDeviceRead(tag, isNew);
}

HRESULT SODaSServer::read(std::vector<SODaSReadItem>& items, std::vector<SODaSItemResult>& outcomes,
                          SODaSDeadline deadline) {
  outcomes.clear();
  if (HRESULT hr = startupResult(waitForNameSpaceStartup()); FAILED(hr)) return hr;
  if (HRESULT hr = startupResult(waitForIOStartup()); FAILED(hr)) return hr;
  SOCmnPointer<SODaSNode> root = findNode(SOCmnString());
  // Raw pointers, filled in the first pass and reused by readItem and finishRead.
  std::vector<SODaSTag*> tags(items.size());  // the root, held here, keeps them
  SODaSTime now = std::chrono::system_clock::now();
  SODaSBranchMemo memo;  // items of one branch often come in a row
  // The tags first, then their values: the look-ups of a loop this short
  // overlap their waits for memory, and each tag is fetched a few items
  // ahead of its use (a large read names more tags than the caches hold).
  std::size_t found = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Reset first, so an item that fails never points into `outcomes`.
    items[i].outcome = SODAS_NO_OUTCOME;
    // Items the caller already refused, or with malformed ids, are not looked up. readItem later
    // gives them their error code.
    tags[i] = SUCCEEDED(items[i].result) && validItemId(items[i].itemId) && root
                  ? root->lookUpTag(items[i].itemId, memo)
                  : nullptr;
    found += tags[i] != nullptr;
  }
  // `found` bounds the number of outcomes, because readItem adds one only for an item whose tag
  // was found.
  outcomes.reserve(found);  // made once, not grown by doubling
  std::vector<SOCmnPointer<SODaSRequest>> requests;  // of each outcome
  requests.reserve(found);
  // At item i, tag i+16 is prefetched and tag i+8's cache is prefetched. With 20 items, i=0
  // touches tag 16 and cache 8, and from i=4 on the tag prefetch runs past the end and is skipped.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i + 2 * kAhead < items.size() && tags[i + 2 * kAhead]) tags[i + 2 * kAhead]->prefetch();
    if (i + kAhead < items.size() && tags[i + kAhead]) tags[i + kAhead]->prefetchCache();
    readItem(now, items[i], tags[i], outcomes, requests);
  }
  // Every device read was started in the first pass, so these waits overlap and all share one
  // deadline. `o` indexes both outcomes and requests, since readItem adds to both together.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (std::uint32_t o = items[i].outcome; o != SODAS_NO_OUTCOME)
      finishRead(outcomes[o], tags[i], items[i].reqType, requests[o], deadline);
  return S_OK;
}

void SODaSServer::readItem(SODaSTime now, SODaSReadItem& item, SODaSTag* tag, std::vector<SODaSItemResult>& outcomes,
                           std::vector<SOCmnPointer<SODaSRequest>>& requests) {
  // Checks run in this order: refused by the caller, then no tag (unknown or invalid), then not
  // readable (E_WRITEONLY), then unsupported requested type. Only an item that passes all four
  // gets an outcome slot.
  if (FAILED(item.result)) return;  // refused by the caller
  if (!tag) {
    item.result = validItemId(item.itemId) ? OPC_E_UNKNOWNITEMID : OPC_E_INVALIDITEMID;
    return;
  }
  if (!(tag->getAccessRights() & OPC_READABLE)) {
    item.result = OPC_E_WRITEONLY;
    return;
  }
  if (!SOCmnVariant::isSupportedType(item.reqType)) {
    item.result = OPC_E_BADTYPE;
    return;
  }
  item.outcome = static_cast<std::uint32_t>(outcomes.size());
  SODaSItemResult& out = outcomes.emplace_back();
  SOCmnPointer<SODaSRequest>& request = requests.emplace_back();
  // With maxAge 500 and a reading stamped 300 ms before `now`, the cache answers and no device
  // read starts. A zero time stamp means there was never a reading. maxAge 0 always goes to the
  // device.
  if (item.maxAge > 0) {
    SODaSValue reading = tag->valueCache()->get();
    auto age = now - reading.timeStamp;
    if (reading.timeStamp != SODaSTime{} && age <= std::chrono::milliseconds(item.maxAge)) {
      fill(out, reading, item.reqType, tag->getNativeDatatype());  // fresh enough
      return;
    }
  }
  request = clientDeviceRead(entry_, SOCmnPointer<SODaSTag>::share(tag));
  if (!request) out.result = E_FAIL;
}

void SODaSServer::finishRead(SODaSItemResult& out, const SODaSTag* tag, VARTYPE reqType,
                             const SOCmnPointer<SODaSRequest>& request, SODaSDeadline deadline) {
  // Nothing is left to do for an item that already failed or was filled from the cache.
  if (FAILED(out.result) || out.hasValue) return;
  if (request) {
    // A timeout answers E_TIMEDOUT, and a failed read answers with its own code. Only a successful
    // read falls through to the cache, which the completed read has refreshed.
    if (!waitForRequest(request, deadline)) {
      out.result = E_TIMEDOUT;
      return;
    }
    if (FAILED(request->getResult())) {
      out.result = request->getResult();
      return;
    }
  }
  fillFromCache(out, tag, reqType);
}

// Checks run in this order: the tag, then writeable (else E_READONLY), then written quality or
// time stamp (not supported), then conversion. join() counts this client as waiting before any
// thread can complete or withdraw the request.
HRESULT SODaSServer::startWrite(const SODaSWriteItem& item, const SOCmnVariant& value,
                                SOCmnPointer<SODaSRequest>& request) {
  SOCmnPointer<SODaSTag> tag;
  if (HRESULT hr = lookUp(findNode(SOCmnString()).get(), item.itemId, tag); FAILED(hr)) return hr;
  if (!(tag->getAccessRights() & OPC_WRITEABLE)) return OPC_E_READONLY;
  if (item.withQuality || item.withTimeStamp) return OPC_E_NOTSUPPORTED;
  SOCmnVariant converted;
  if (HRESULT hr = convertWritten(value, tag->getNativeDatatype(), converted); FAILED(hr)) return hr;
  request = SOCmnNew<SODaSRequest>(SODaSRequest::write, tag, converted);
  request->join();
  // A tag not served through a queue gets the converted value in its cache before its handler
  // runs.
  if (tag->getDeviceIOMode() != SODaSTag::queue) {
    tag->getCache()->setValue(converted);
    serveAtOnce(tag, request);
    return S_OK;
  }
  SOCmnList<SODaSRequest>* queue = tag->getWriteQueue();
  if (!queue) return E_FAIL;
  // The write event wakes the thread serving the tag's queue.
  queue->add(request);
  if (plat::Event* event = tag->getWriteEvent()) event->set();
  return S_OK;
}

HRESULT SODaSServer::write(std::vector<SODaSWriteItem>& items, const std::vector<SOCmnVariant>& values,
                           bool readBack, std::vector<SODaSItemResult>& outcomes, SODaSDeadline deadline) {
  outcomes.clear();
  if (HRESULT hr = startupResult(waitForNameSpaceStartup()); FAILED(hr)) return hr;
  if (HRESULT hr = startupResult(waitForIOStartup()); FAILED(hr)) return hr;
  // An item whose value index is out of range writes this empty value, which convertWritten
  // refuses with E_BADTYPE.
  static const SOCmnVariant kNoValue;
  std::vector<SOCmnPointer<SODaSRequest>> requests(items.size());
  std::size_t started = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SODaSWriteItem& item = items[i];
    item.outcome = SODAS_NO_OUTCOME;
    if (FAILED(item.result)) continue;  // refused by the caller
    item.result = startWrite(item, item.value < values.size() ? values[item.value] : kNoValue, requests[i]);
    // Counts the writes that can produce a readback outcome, which sizes the reserve below.
    started += SUCCEEDED(item.result);
  }
  if (readBack) outcomes.reserve(started);  // made once, not grown by doubling
  for (std::size_t i = 0; i < items.size(); ++i) {
    SODaSWriteItem& item = items[i];
    if (FAILED(item.result)) continue;
    // All writes were queued in the first pass, so the device serves them while earlier ones are
    // still being waited on.
    if (!waitForRequest(requests[i], deadline)) {
      item.result = E_TIMEDOUT;
      continue;
    }
    item.result = requests[i]->getResult();
    if (!readBack || FAILED(item.result)) continue;
    const SODaSTag* tag = requests[i]->getItemTag().get();
    // A write-only tag is written but keeps SODAS_NO_OUTCOME and gets no readback.
    if (!(tag->getAccessRights() & OPC_READABLE)) continue;  // written, but never read back
    item.outcome = static_cast<std::uint32_t>(outcomes.size());
    SODaSItemResult& out = outcomes.emplace_back();
    // Read back in the written value's type. The index is in range, because an out-of-range index
    // failed startWrite with E_BADTYPE.
    fillFromCache(out, tag, values[item.value].vt());
    // A readback that cannot be converted does not fail the write: the item keeps S_OK but has no
    // value.
    if (FAILED(out.result)) out.result = S_OK, out.hasValue = false;
  }
  return S_OK;
}

namespace {
// Takes the reading by value so that fill can move from the copy, leaving the caller's snapshot
// intact.
SODaSItemResult readingFor(SODaSValue reading, VARTYPE reqType, VARTYPE native) {
  SODaSItemResult out;
  fill(out, reading, reqType, native);
  return out;
}

// The item's rate wins, then the list's rate, then 1000, and the result is never below `fastest`.
// Queued, polled tags are floored at 100: item -1, list 50 and fastest 0 give max(50, 100) = 100.
int revisedRate(const SODaSSubscribeItem& item, int listRate, const SOCmnPointer<SODaSTag>& tag, int fastest) {
  int rate = item.samplingRate >= 0 ? item.samplingRate : listRate >= 0 ? listRate : kDefaultSampling;
  bool sampled = tag->getDeviceIOMode() == SODaSTag::queue && tag->getUpdateMode() == SODaSTag::poll;
  if (sampled) fastest = std::max(fastest, kFastestQueuedSampling);
  return std::max(rate, fastest);
}

// 128 random bits: a handle tells nothing and cannot be guessed.
SOCmnString randomHandle() {
  // One device per thread. Four 32-bit words make 32 hex digits.
  thread_local std::random_device random;
  std::uint32_t words[4];
  for (auto& word : words) word = random();
  return SOCmnString::formatted("%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
}

// What makes two listed items the same item of one subscription.
using ItemKey = std::tuple<std::string_view, std::string_view, VARTYPE, int, bool>;
// Entries that agree in id, client handle, requested type, sampling rate and buffering become a
// single item. The views point into `items` and `clientHandles`, which outlive the map.
ItemKey itemKey(const SODaSSubscribeItem& item, std::string_view clientHandle) {
  return {item.itemId, clientHandle, item.reqType, item.samplingRate, item.buffering};
}

// Whether an item can be subscribed: its tag, or why not.
HRESULT subscribable(const SODaSNode* root, const SODaSSubscribeItem& wanted, SOCmnPointer<SODaSTag>& tag) {
  // Errors in order: bad or unknown id, then not readable, then unsupported requested type.
  HRESULT result = lookUp(root, wanted.itemId, tag);
  if (SUCCEEDED(result) && !(tag->getAccessRights() & OPC_READABLE)) result = OPC_E_WRITEONLY;
  if (SUCCEEDED(result) && !SOCmnVariant::isSupportedType(wanted.reqType)) result = OPC_E_BADTYPE;
  return result;
}
}  // namespace

HRESULT SODaSServer::subscribe(std::vector<SODaSSubscribeItem>& items, const SODaSItemTexts& clientHandles,
                               int listSamplingRate, int pingRate, bool returnValues,
                               std::vector<SODaSItemResult>& initial, SOCmnString& handle, const std::string& peer) {
  handle.clear();
  initial.clear();
  if (HRESULT hr = startupResult(waitForNameSpaceStartup()); FAILED(hr)) return hr;
  auto subscription = SOCmnNew<SODaSSubscription>(this, SOCmnString(), pingRate);
  SOCmnPointer<SODaSNode> root = findNode(SOCmnString());
  // An entry's minimum sampling rate floors every item's rate. Without an entry there is no floor.
  int fastest = entry_ ? static_cast<int>(entry_->getMinSamplingRate()) : 0;
  // The most items this subscription may take: past it the call fails, so
  // no request builds items it may not keep.
  const std::size_t mostItems = peer.empty() ? SODAS_MAX_SUBSCRIBED_ITEMS : SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER;
  // A subscribed item's key -> its first place in `items` and in `initial`.
  std::map<ItemKey, std::pair<std::size_t, std::size_t>> listed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SODaSSubscribeItem& wanted = items[i];
    SOCmnPointer<SODaSTag> tag;
    // An error the caller already set is kept, and the item is not looked up.
    if (SUCCEEDED(wanted.result)) wanted.result = subscribable(root.get(), wanted, tag);
    if (FAILED(wanted.result)) continue;  // answered with its error, never part of the subscription
    std::string_view clientHandle = clientHandles.of(i);
    auto [first, isNew] = listed.emplace(itemKey(wanted, clientHandle), std::pair(i, initial.size()));
    // If the same item is listed twice, the second copy gets the first one's rate and initial
    // result. `initial` still gains one result per accepted item, in order.
    if (!isNew) {  // listed before: the same answer, no second item
      wanted.revisedSamplingRate = items[first->second.first].revisedSamplingRate;
      SODaSItemResult same = initial[first->second.second];
      initial.push_back(std::move(same));
      continue;
    }
    // Past the per-call limit the whole call fails. The subscription was never registered or
    // observed, so nothing else refers to it.
    if (subscription->items_.size() >= mostItems) return E_OUTOFMEMORY;
    initial.push_back(
        addSubscribedItem(*subscription, std::move(tag), wanted, clientHandle, listSamplingRate, fastest, returnValues));
  }
  // If no item could be subscribed, the call succeeds with an empty handle and creates no
  // subscription.
  if (listed.empty()) return S_OK;
  {
    std::lock_guard lock(subscriptionMutex_);
    std::size_t added = subscription->items_.size();
    // The global limits count registered subscriptions and their items. Per-peer limits apply only
    // when the caller names a peer.
    if (subscriptions_.size() >= SODAS_MAX_SUBSCRIPTIONS || subscribedItems_ + added > SODAS_MAX_SUBSCRIBED_ITEMS)
      return E_OUTOFMEMORY;
    auto held = peerShares_.find(peer);
    PeerShare share = held == peerShares_.end() ? PeerShare() : held->second;
    if (!peer.empty() && (share.subscriptions >= SODAS_MAX_SUBSCRIPTIONS_PER_PEER ||
                          share.items + added > SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER))
      return E_OUTOFMEMORY;
    // Draws again on the rare collision, so each handle names exactly one subscription.
    do subscription->handle_ = randomHandle();
    while (subscriptions_.count(subscription->handle_.str()));
    subscriptions_.emplace(subscription->handle_.str(), subscription);
    // removeSubscription subtracts these same amounts again.
    subscribedItems_ += added;
    if (!peer.empty()) {
      PeerShare& taken = peerShares_[peer];
      ++taken.subscriptions;
      taken.items += added;
      subscription->peer_ = peer;
    }
  }
  // Observed only now: an expiry that came first makes the subscription's
  // end (when the last reference goes) remove the observers.
  subscription->observe();
  // The maintenance thread starts with the first subscription and then runs until destruction.
  if (!maintenance_.isRunning()) maintenance_.start([this] { maintenanceLoop(); });
  handle = subscription->getHandle();
  return S_OK;
}

// With returnValues, the current reading is answered at once and recorded as last reported.
// Without it, the reading is queued as a change, so the first poll delivers it.
SODaSItemResult SODaSServer::addSubscribedItem(SODaSSubscription& subscription, SOCmnPointer<SODaSTag> tag,
                                               SODaSSubscribeItem& wanted, std::string_view clientHandle,
                                               int listSamplingRate, int fastest, bool returnValues) {
  SODaSItemResult first;
  auto item = std::make_unique<SODaSSubscription::Item>();
  item->itemId = SOCmnString(wanted.itemId);
  item->clientHandle = SOCmnString(clientHandle);
  item->reqType = wanted.reqType;
  wanted.revisedSamplingRate = revisedRate(wanted, listSamplingRate, tag, fastest);
  item->tag = tag;
  item->cache = tag->getCache();
  item->buffering = wanted.buffering;
  item->samplingRate = wanted.revisedSamplingRate;
  SODaSValue now = item->cache->get();
  if (returnValues) {
    first = readingFor(now, wanted.reqType, tag->getNativeDatatype());
    item->reported = true;
    item->last = now;
  } else {
    item->changes.push_back(now);
  }
  subscription.addItem(std::move(item));
  return first;
}

std::vector<SOCmnPointer<SODaSSubscription>> SODaSServer::takeSubscriptions(const std::vector<SOCmnString>& handles,
                                                                             std::vector<SOCmnString>& invalid) {
  // The caller holds subscriptionMutex_. A handle named twice is taken once, and unknown handles
  // go to `invalid`.
  std::vector<SOCmnPointer<SODaSSubscription>> found;
  std::set<std::string_view> named;
  for (const auto& handle : handles) {
    if (!named.insert(handle.view()).second) continue;  // named before
    auto it = subscriptions_.find(handle.str());
    if (it == subscriptions_.end()) invalid.push_back(handle);
    else found.push_back(it->second);
  }
  return found;
}

SODaSPollResult SODaSServer::poll(const SODaSPollOptions& options) {
  SODaSPollResult result;
  if (HRESULT hr = startupResult(waitForNameSpaceStartup()); FAILED(hr)) {
    result.result = hr;
    return result;
  }
  // Refuses a hold time further ahead than SODAS_MAX_REFRESH_WAIT, or a longer wait time.
  if ((options.hasHoldTime && options.holdTime - std::chrono::system_clock::now() > SODAS_MAX_REFRESH_WAIT) ||
      std::chrono::milliseconds(options.waitTime) > SODAS_MAX_REFRESH_WAIT) {
    result.result = SODAS_E_INVALIDHOLDTIME;
    return result;
  }
  // Runs before the lock is taken, because expireSubscriptions locks the same non-recursive mutex.
  expireSubscriptions();
  std::unique_lock lock(subscriptionMutex_);
  auto subscriptions = takeSubscriptions(options.handles, result.invalidHandles);
  for (const auto& s : subscriptions) {
    // If any named subscription is already being polled, the answer is E_BUSY and none is marked.
    // polling_ also keeps a subscription from expiring.
    if (s->polling_) {
      result.result = SODAS_E_BUSY;
      return result;
    }
  }
  for (const auto& s : subscriptions) s->polling_ = true;
  auto allCancelled = [&] {
    return waitsAborted_ ||
           std::all_of(subscriptions.begin(), subscriptions.end(), [](const auto& s) { return s->cancelled_; });
  };
  auto anyChange = [&] {
    return std::any_of(subscriptions.begin(), subscriptions.end(),
                       [](const auto& s) { return !s->cancelled_ && s->hasChanges(); });
  };
  // Only fewer than maxWaitingPolls polls wait here. With holdTime now+2 s and waitTime 3000, the
  // poll returns no sooner than 2 s unless every subscription is cancelled or waits are aborted.
  // After that it returns at the first change, or at 5 s.
  if (options.hasHoldTime && !subscriptions.empty() && waitingPolls_ < options.maxWaitingPolls) {
    ++waitingPolls_;
    subscriptionChanged_.wait_until(lock, options.holdTime, allCancelled);
    if (!options.returnAllItems && options.waitTime > 0)
      subscriptionChanged_.wait_until(lock, options.holdTime + std::chrono::milliseconds(options.waitTime),
                                      [&] { return allCancelled() || anyChange(); });
    --waitingPolls_;
  } else if (options.hasHoldTime && !subscriptions.empty()) {
    auto waited = options.returnAllItems ? std::chrono::milliseconds(0) : std::chrono::milliseconds(options.waitTime);
    auto left = options.holdTime + waited - std::chrono::system_clock::now();
    if (left > left.zero()) result.answerAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
  }
  // Each poll resets the subscription's idle time. A subscription cancelled while waiting is
  // reported as an invalid handle, and an empty list is left out unless all items were asked for.
  for (const auto& s : subscriptions) {
    s->polling_ = false;
    s->lastActivity_ = Clock::now();
    if (s->cancelled_) {
      result.invalidHandles.push_back(s->getHandle());
      continue;
    }
    SODaSPolledList list = s->collect(options.returnAllItems);
    for (const auto& item : list.items) result.bufferOverflow = result.bufferOverflow || item.overflow;
    if (!list.items.empty() || options.returnAllItems) result.lists.push_back(std::move(list));
  }
  return result;
}

void SODaSServer::maintenanceLoop() {
  // Runs one round every tick until the stop event is signalled.
  while (maintenance_.waitForEvents(kMaintenanceTick) != SOCmnThread::kStopEventIndex) {
    expireSubscriptions();
    sampleSubscriptions();
  }
}

// Expired subscriptions are removed under the lock but stop observing after it is released. A
// subscription being polled never expires. it++ moves on before the erase.
void SODaSServer::expireSubscriptions() {
  std::vector<SOCmnPointer<SODaSSubscription>> expired;
  {
    std::lock_guard lock(subscriptionMutex_);
    auto now = Clock::now();
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      SODaSSubscription& s = *it->second;
      if (!s.polling_ && now - s.lastActivity_ > lifetimeOf(s)) {
        expired.push_back(it->second);
        removeSubscription(it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) s->stopObserving();
}

// A queued, polled item is due once its nextSample has passed, and the next sample is then one
// sampling rate later. The reads start outside the lock and their requests are dropped; they only
// refresh the tags' caches.
void SODaSServer::sampleSubscriptions() {
  std::vector<SOCmnPointer<SODaSTag>> due;
  {
    std::lock_guard lock(subscriptionMutex_);
    auto now = Clock::now();
    for (auto& [handle, s] : subscriptions_) {
      for (auto& item : s->items_) {
        if (!item->tag || item->tag->getDeviceIOMode() != SODaSTag::queue ||
            item->tag->getUpdateMode() != SODaSTag::poll || now < item->nextSample)
          continue;
        item->nextSample = now + std::chrono::milliseconds(item->samplingRate);
        due.push_back(item->tag);
      }
    }
  }
  for (auto& tag : due) startDeviceRead(entry_, tag);
}

// The lifetime is the smaller of the ping rate and the entry's expiry, and a ping rate of 0 or
// less uses the expiry. Ping 30000 with expiry 180000 gives 30 s. Without an entry the expiry is
// 180000 ms.
std::chrono::milliseconds SODaSServer::lifetimeOf(const SODaSSubscription& subscription) const {
  DWORD expiry = entry_ ? entry_->getSubscriptionExpiry() : 180000;
  DWORD pingRate = subscription.pingRate_ > 0 ? static_cast<DWORD>(subscription.pingRate_) : expiry;
  return std::chrono::milliseconds(std::min(pingRate, expiry));
}

// The caller holds subscriptionMutex_. cancelled_ tells a poll still holding the subscription to
// report it as invalid. A peer's share is erased when its last subscription goes.
void SODaSServer::removeSubscription(std::map<std::string, SOCmnPointer<SODaSSubscription>>::iterator it) {
  SODaSSubscription& subscription = *it->second;
  subscription.cancelled_ = true;
  subscribedItems_ -= subscription.items_.size();
  if (!subscription.peer_.empty()) {
    auto share = peerShares_.find(subscription.peer_);
    share->second.items -= subscription.items_.size();
    if (--share->second.subscriptions == 0) peerShares_.erase(share);
  }
  bufferedValues_ -= subscription.bufferedValues();
  subscriptions_.erase(it);
}

// The notify wakes polls waiting on this subscription so that they see it cancelled. Observing
// stops after the lock is released.
bool SODaSServer::cancelSubscription(const SOCmnString& handle) {
  SOCmnPointer<SODaSSubscription> subscription;
  {
    std::lock_guard lock(subscriptionMutex_);
    auto it = subscriptions_.find(handle.str());
    if (it == subscriptions_.end()) return false;
    subscription = it->second;
    removeSubscription(it);
    subscriptionChanged_.notify_all();
  }
  subscription->stopObserving();
  return true;
}

// Expires idle subscriptions first, so the count includes only live ones.
std::size_t SODaSServer::getSubscriptionCount() {
  expireSubscriptions();
  std::lock_guard lock(subscriptionMutex_);
  return subscriptions_.size();
}

// Only texts that differ from `shared` are stored, and each call replaces `shared_`. `of` searches
// by item number, so items must be added in rising order.
void SODaSItemTexts::add(std::size_t item, std::string_view text, std::string_view shared) {
  shared_ = shared;
  if (text != shared) others_.emplace_back(item, text);
}

// With shared "h", add(0, "h") and add(1, "x"): of(1) is "x", while of(0) and of(5) are "h".
std::string_view SODaSItemTexts::of(std::size_t item) const {
  auto other = std::lower_bound(others_.begin(), others_.end(), item,
                                [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
  return other != others_.end() && other->first == item ? other->second : shared_;
}
