/*
 * Turns the client's plain calls into calls on the server object the entry handed out, with
 * deadlines taken on the steady clock from each call's time-out. Every call first checks server_.
 * After release() or a failed connect, read and write return one E_FAIL result per item, subscribe
 * returns an empty handle, poll returns E_FAIL and cancel returns false. Item results come back
 * from the server without ids, so each is paired again with the id of its request.
 */
#include "opckit/da/client.h"

namespace {
SODaSDeadline deadlineAfter(SODaSClient::Timeout timeout) { return std::chrono::steady_clock::now() + timeout; }

// One result per requested item, all with the same code, so callers can index the answer like
// their request.
std::vector<SODaSItemValue> failAll(std::size_t count, HRESULT hr) {
  std::vector<SODaSItemValue> out(count);
  for (auto& v : out) v.result = hr;
  return out;
}

// An item's result, with the id it was asked for: the server leaves the id
// out of its results (its callers have it already).
SODaSItemValue withItemId(SODaSItemResult&& result, std::string_view itemId) {
  SODaSItemValue value;
  // Assigns only the SODaSItemResult part of the value; the id is set on the next line.
  static_cast<SODaSItemResult&>(value) = std::move(result);
  value.itemId = SOCmnString(itemId);
  return value;
}
}  // namespace

SODaSClient::SODaSClient(SODaSEntry& entry) : entry_(entry), server_(entry.connectClient()) {}

SODaSClient::~SODaSClient() { release(); }

void SODaSClient::release() {
  if (!server_) return;
  // server_ is emptied before the entry is told, so a second release(), including the
  // destructor's, returns at once.
  SOCmnPointer<SODaSServer> server = std::move(server_);
  entry_.releaseClient(server);
}

HRESULT SODaSClient::browse(const SOCmnString& itemId, std::vector<SODaSBrowseElement>& elements,
                            SODaSBrowseFilter filter, const SOCmnString& nameFilter) {
  if (!server_) return E_FAIL;
  return server_->browse(itemId, filter, nameFilter, elements);
}

std::vector<SODaSItemValue> SODaSClient::read(const std::vector<SOCmnString>& itemIds, int maxAge, Timeout timeout) {
  if (!server_) return failAll(itemIds.size(), E_FAIL);
  std::vector<SODaSReadItem> items(itemIds.size());
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    // The request holds views of the caller's strings, which outlive the server call.
    items[i].itemId = itemIds[i].view();
    items[i].maxAge = maxAge;
  }
  std::vector<SODaSItemResult> outcomes;
  HRESULT hr = server_->read(items, outcomes, deadlineAfter(timeout));
  if (FAILED(hr)) return failAll(itemIds.size(), hr);
  std::vector<SODaSItemValue> out;
  for (auto& item : items) out.push_back(withItemId(item.outcomeIn(outcomes), item.itemId));
  return out;
}

std::vector<SODaSItemValue> SODaSClient::write(const std::vector<std::pair<SOCmnString, SOCmnVariant>>& values,
                                               bool readBack, Timeout timeout) {
  if (!server_) return failAll(values.size(), E_FAIL);
  std::vector<SODaSWriteItem> items(values.size());
  std::vector<SOCmnVariant> written(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    items[i].itemId = values[i].first.view();
    // The request item carries its position in `written`, not the value itself. The values go to
    // the server as a separate vector in the same order.
    items[i].value = static_cast<std::uint32_t>(i);
    written[i] = values[i].second;
  }
  std::vector<SODaSItemResult> outcomes;
  HRESULT hr = server_->write(items, written, readBack, outcomes, deadlineAfter(timeout));
  if (FAILED(hr)) return failAll(values.size(), hr);
  std::vector<SODaSItemValue> out;
  for (auto& item : items) out.push_back(withItemId(item.outcomeIn(outcomes), item.itemId));
  return out;
}

SOCmnString SODaSClient::subscribe(const std::vector<SOCmnString>& itemIds, int pingRate, int samplingRate,
                                   bool buffering, std::vector<SODaSItemValue>* initial) {
  if (!server_) return SOCmnString();
  std::vector<SODaSSubscribeItem> items(itemIds.size());
  std::vector<std::string> handles(itemIds.size());
  SODaSItemTexts clientHandles;
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    // The client handle of item i is its index as text, such as "0" or "1". The handles vector
    // keeps these strings alive until the function returns.
    handles[i] = std::to_string(i);
    items[i].itemId = itemIds[i].view();
    clientHandles.add(i, handles[i], {});
    items[i].buffering = buffering;
  }
  std::vector<SODaSItemResult> values;
  SOCmnString handle;
  server_->subscribe(items, clientHandles, samplingRate, pingRate, initial != nullptr, values, handle);
  if (initial) {  // the values of the items that succeeded, and the errors of the others
    initial->clear();
    std::size_t next = 0;
    for (const SODaSSubscribeItem& item : items) {
      SODaSItemResult result;
      // values holds entries only for the items that succeeded, in item order. With three items
      // and the second failing, item 0 takes values[0], item 1 its own error and item 2 values[1].
      if (SUCCEEDED(item.result) && next < values.size()) result = std::move(values[next++]);
      else result.result = item.result;
      initial->push_back(withItemId(std::move(result), item.itemId));
    }
  }
  return handle;
}

SODaSPollResult SODaSClient::poll(const SOCmnString& handle, Timeout wait, bool returnAll) {
  SODaSPollResult result;
  if (!server_) {
    result.result = E_FAIL;
    return result;
  }
  SODaSPollOptions options;
  options.handles.push_back(handle);
  options.hasHoldTime = true;
  // The hold time is the current time, and the wait is passed as its millisecond count narrowed to
  // int.
  options.holdTime = std::chrono::system_clock::now();
  options.waitTime = static_cast<int>(wait.count());
  options.returnAllItems = returnAll;
  return server_->poll(options);
}

bool SODaSClient::cancel(const SOCmnString& handle) { return server_ && server_->cancelSubscription(handle); }
