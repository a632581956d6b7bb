/*
 * Records, for each item a client subscribed, the values its cache reports until the client polls.
 * Each item observes its tag's cache: onCacheChanged() runs under the server's subscription lock
 * and keeps the pending changes, one or a bounded buffer. It also wakes waiting polls. collect()
 * turns the pending changes into a polled list, moves the latest into `last` and returns buffered
 * slots to the server's count. observe() and stopObserving() pair up; the destructor ends
 * observing, so a destroyed subscription gets no more callbacks.
 */
#include "opckit/da/subscription.h"

#include "opckit/da/tag.h"

namespace {
// Time stamps are ignored, so a re-sample with only a new time is no change.
bool sameReading(const SODaSValue& a, const SODaSValue& b) { return a.quality == b.quality && a.value == b.value; }
// The first pending change is the item's latest value; only the ones before it count against
// SODAS_MAX_BUFFERED_VALUES.
std::size_t beyondLatest(const std::vector<SODaSValue>& changes) { return changes.empty() ? 0 : changes.size() - 1; }
}  // namespace

SODaSSubscription::SODaSSubscription(SODaSServer* server, SOCmnString handle, int pingRate)
    : server_(server), handle_(std::move(handle)), pingRate_(pingRate),
      lastActivity_(std::chrono::steady_clock::now()) {}

SODaSSubscription::~SODaSSubscription() { stopObserving(); }

void SODaSSubscription::addItem(std::unique_ptr<Item> item) {
  item->owner = this;
  items_.push_back(std::move(item));
}

void SODaSSubscription::observe() {
  for (auto& item : items_)
    if (item->cache) item->cache->addObserver(item.get());
  observing_ = true;
}

void SODaSSubscription::stopObserving() {
  if (!observing_) return;
  for (auto& item : items_)
    if (item->cache) item->cache->removeObserver(item.get());
  observing_ = false;
}

void SODaSSubscription::Item::onCacheChanged(const SODaSValue& now) {
  SODaSServer& server = *owner->server_;
  std::lock_guard lock(server.subscriptionMutex_);
  // A cancelled subscription may still get callbacks until stopObserving(); they are dropped.
  if (owner->cancelled_) return;
  const SODaSValue& previous = changes.empty() ? last : changes.back();
  // Before the first report with nothing pending, any value is kept, even one equal to the default
  // `last`.
  if ((reported || !changes.empty()) && sameReading(previous, now)) return;
  // Without buffering, a newer value replaces the pending one and the buffered count is untouched.
  if (!buffering || changes.empty()) {
    changes.assign(1, now);
  } else if (changes.size() >= kMaxBufferedValues || server.bufferedValues_ >= SODAS_MAX_BUFFERED_VALUES) {
    changes.erase(changes.begin());  // the oldest goes
    changes.push_back(now);
    overflow = true;
  } else {
    changes.push_back(now);
    ++server.bufferedValues_;
  }
  server.subscriptionChanged_.notify_all();
}

bool SODaSSubscription::hasChanges() const {
  for (const auto& item : items_)
    if (!item->changes.empty()) return true;
  return false;
}

std::size_t SODaSSubscription::bufferedValues() const {
  std::size_t count = 0;
  for (const auto& item : items_) count += beyondLatest(item->changes);
  return count;
}

namespace {
SODaSItemValue toItemValue(const SOCmnString& itemId, const SODaSValue& reading, VARTYPE reqType) {
  SODaSItemValue out;
  out.itemId = itemId;
  out.hasValue = true;
  out.quality = reading.quality;
  out.timeStamp = reading.timeStamp;
  out.value = reading.value;
  // A value that cannot take the requested type reports OPC_E_BADTYPE instead of a value.
  if (reqType != VT_EMPTY && !out.value.changeType(reqType)) {
    out.result = OPC_E_BADTYPE;
    out.hasValue = false;
  }
  return out;
}
}  // namespace

SODaSPolledList SODaSSubscription::collect(bool all) {
  SODaSPolledList list;
  list.handle = handle_;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& item = *items_[i];
    if (!item.tag) continue;
    // With `all`, an unchanged item reports its current cache value once.
    if (item.changes.empty()) {
      if (!all) continue;
      SODaSValue current = item.cache->get();
      item.changes.push_back(current);
    }
    for (const SODaSValue& reading : item.changes) {
      SODaSPolledItem polled;
      polled.index = i;
      polled.clientHandle = item.clientHandle;
      polled.value = toItemValue(item.itemId, reading, item.reqType);
      list.items.push_back(std::move(polled));
    }
    // Only the item's last entry in the list is marked with the overflow.
    if (item.overflow && !list.items.empty()) {
      list.items.back().overflow = true;
      if (SUCCEEDED(list.items.back().value.result)) list.items.back().value.result = OPC_S_DATAQUEUEOVERFLOW;
    }
    item.last = item.changes.back();
    item.reported = true;
    // E.g. 5 pending changes give back 4 buffered slots.
    server_->bufferedValues_ -= beyondLatest(item.changes);
    item.changes.clear();
    item.overflow = false;
  }
  return list;
}
