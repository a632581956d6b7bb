// Subscriptions: changes between polls, waiting for a change, buffering,
// sampling of queued tags, cancelling and expiry, and their bounds.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "opckit/da/client.h"
#include "opckit/da/subscription.h"
#include "opckit/da/tests/test_space.h"
#include "platform/clock.h"

namespace {

using std::chrono::milliseconds;

// Each test gets a fresh entry with the address space from buildTestSpace and its own TestApp;
// members are destroyed in reverse order, so app and its serving thread go before entry.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::buildTestSpace(entry, app); }
  // The id must name an existing tag, because the result of findTag is dereferenced without a
  // check.
  SOCmnPointer<SODaSCache> cacheOf(const char* id) { return entry.getNameSpaceRoot()->findTag(id)->getCache(); }
  static std::vector<SODaSPolledItem> itemsOf(const SODaSPollResult& r) {
    // A poll that names no valid subscription has no lists, and this gives an empty vector for it
    // instead of indexing lists[0].
    return r.lists.empty() ? std::vector<SODaSPolledItem>{} : r.lists[0].items;
  }
  // The texts "0", "1", ... up to the most items a subscription may have.
  static const std::vector<std::string>& numbers() {
    // The texts are built once, on the first call, and reused by every later call and test.
    static const std::vector<std::string> all = [] {
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < SODAS_MAX_SUBSCRIBED_ITEMS; ++i) texts.push_back(std::to_string(i));
      return texts;
    }();
    return all;
  }
  // `count` items of Dev.Temp with the client handles 0, 1, ...
  static std::vector<SODaSSubscribeItem> tempItems(std::size_t count, bool buffering) {
    std::vector<SODaSSubscribeItem> items(count);
    for (auto& item : items) {
      item.itemId = "Dev.Temp";
      item.buffering = buffering;
    }
    return items;
  }
  static SODaSItemTexts numbered(std::size_t count) {
    SODaSItemTexts handles;
    // Each handle pairs index i with the text numbers()[i], so count must not exceed
    // SODAS_MAX_SUBSCRIBED_ITEMS or the index runs past the table.
    for (std::size_t i = 0; i < count; ++i) handles.add(i, numbers()[i], {});
    return handles;
  }
  static HRESULT subscribeAll(SODaSServer& server, std::vector<SODaSSubscribeItem> items, SOCmnString& handle,
                              const std::string& peer = {}) {
    std::vector<SODaSItemResult> initial;
    // The initial item results are collected into a local and dropped, so callers see only the
    // HRESULT and the handle; an empty peer is passed when the caller names none.
    return server.subscribe(items, numbered(items.size()), -1, 60000, false, initial, handle, peer);
  }
  SODaSEntry entry;
  kittest::TestApp app;
};

TEST_F(SubscriptionTest, ReportsWhatChangedBetweenPolls) {
  SODaSClient client(entry);
  std::vector<SODaSItemValue> initial;
  // With a vector given for initial values, each requested id gets an entry, in request order,
  // even the unknown one, and those values are not delivered again by the first poll.
  SOCmnString handle = client.subscribe({"Dev.Temp", "Dev.Name", "Dev.Nope"}, 60000, 0, false, &initial);
  ASSERT_FALSE(handle.isEmpty());
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_DOUBLE_EQ(initial[0].value.realValue(), 21.5);
  EXPECT_EQ(initial[2].result, OPC_E_UNKNOWNITEMID);
  // The initial values went out with the subscribe call, so nothing has changed yet.
  EXPECT_TRUE(itemsOf(client.poll(handle)).empty());
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(22.0));
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(23.0));
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);  // only the latest value without buffering
  EXPECT_EQ(items[0].value.itemId, "Dev.Temp");
  EXPECT_DOUBLE_EQ(items[0].value.value.realValue(), 23.0);
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(23.0));  // the same reading again is no change
  EXPECT_TRUE(itemsOf(client.poll(handle)).empty());
  // The two items are Dev.Temp and Dev.Name; Dev.Nope failed on subscribe and was never part of
  // the subscription.
  EXPECT_EQ(itemsOf(client.poll(handle, milliseconds(0), true)).size(), 2u);
}

TEST_F(SubscriptionTest, FirstPollDeliversValuesNotReturnedOnSubscribe) {
  SODaSClient client(entry);
  // No vector for initial values is given here, so Dev.Count's value of 42 from buildTestSpace
  // arrives on the first poll instead.
  SOCmnString handle = client.subscribe({"Dev.Count"}, 60000);
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value.value.intValue(), 42);
}

TEST_F(SubscriptionTest, WaitingPollReturnsWithAChange) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Temp"}, 60000, 0, false, nullptr);
  // This first poll drains the initial value, so the waiting poll below can only return because of
  // the writer's change.
  client.poll(handle);
  std::thread writer([&] {
    plat::sleep_ms(50);
    cacheOf("Dev.Temp")->setValue(SOCmnVariant(30.0));
  });
  // The 20 s wait is only an upper bound; the writer changes the value after about 50 ms, so the
  // poll should return well before then.
  auto items = itemsOf(client.poll(handle, milliseconds(20000)));
  writer.join();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_DOUBLE_EQ(items[0].value.value.realValue(), 30.0);
}

TEST_F(SubscriptionTest, BufferingKeepsEveryChange) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Temp"}, 60000, 0, true, nullptr);
  client.poll(handle);
  for (double v : {1.0, 2.0, 3.0}) cacheOf("Dev.Temp")->setValue(SOCmnVariant(v));
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_DOUBLE_EQ(items[2].value.value.realValue(), 3.0);
  // 150 changes are more than kMaxBufferedValues, so the poll reports an overflow and hands out
  // exactly that many values.
  for (int i = 0; i < 150; ++i) cacheOf("Dev.Temp")->setValue(SOCmnVariant(100.0 + i));
  auto result = client.poll(handle);
  EXPECT_TRUE(result.bufferOverflow);
  EXPECT_EQ(itemsOf(result).size(), SODaSSubscription::kMaxBufferedValues);
}

TEST_F(SubscriptionTest, QueuedTagsAreSampledFromTheDevice) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Queued"}, 60000, 0, false, nullptr);
  // A zero wait answers at once and drains the initial value of Dev.Queued, which TestApp set to
  // 7.
  client.poll(handle, milliseconds(0));
  app.deviceValue = 1234;
  std::int64_t seen = 0;
  // Dev.Queued is a QueuedTag, so its value only changes when TestApp's thread serves a queued
  // read and stores deviceValue; the loop polls up to 100 times, waiting up to 100 ms each, until
  // 1234 shows up.
  for (int i = 0; i < 100 && seen != 1234; ++i) {
    for (auto& item : itemsOf(client.poll(handle, milliseconds(100)))) seen = item.value.value.intValue();
  }
  EXPECT_EQ(seen, 1234);
  EXPECT_GT(app.requestsSeen.load(), 0);
}

TEST_F(SubscriptionTest, CancelledAndUnpolledSubscriptionsAreGone) {
  SODaSClient client(entry);
  SOCmnString cancelled = client.subscribe({"Dev.Temp"}, 60000);
  EXPECT_TRUE(client.cancel(cancelled));
  // A handle can be cancelled only once; the second call finds nothing.
  EXPECT_FALSE(client.cancel(cancelled));
  SOCmnString expiring = client.subscribe({"Dev.Temp"}, 100);
  auto server = client.getServer();
  // The cancelled subscription is already gone, so only the 100 ms one remains; this waits up to 2
  // s (200 × 10 ms) for it to expire, with no polls to keep it alive.
  for (int i = 0; i < 200 && server->getSubscriptionCount() > 0; ++i) plat::sleep_ms(10);
  EXPECT_EQ(server->getSubscriptionCount(), 0u);
  auto result = client.poll(expiring);
  // The expired handle is reported back as invalid rather than answered with an empty list.
  ASSERT_EQ(result.invalidHandles.size(), 1u);
  EXPECT_TRUE(result.lists.empty());
}

TEST_F(SubscriptionTest, ReportTagsPushTheirValuesToSubscribedItems) {
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName("Response");
  tag->setUpdateMode(SODaSTag::report);
  entry.getNameSpaceRoot()->findBranch("Dev")->addLeaf(tag);
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Response"}, 60000, 0, false, nullptr);
  client.poll(handle);
  // The value is pushed into the tag's subscribed items directly, with no request to the device.
  ASSERT_TRUE(tag->updateConnectedItems(SOCmnVariant("SD;R"), OPC_QUALITY_GOOD));
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value.value.stringValue(), "SD;R");
  EXPECT_EQ(client.read({"Dev.Response"})[0].value.stringValue(), "SD;R");
  EXPECT_EQ(app.requestsSeen.load(), 0);  // report tags are not sampled
}

TEST_F(SubscriptionTest, NoValidItemMeansNoSubscription) {
  SODaSClient client(entry);
  // Dev.Nope is unknown and Dev.Secret is write-only, so no item can be kept and the handle comes
  // back empty.
  EXPECT_TRUE(client.subscribe({"Dev.Nope", "Dev.Secret"}, 1000).isEmpty());
  EXPECT_EQ(client.getServer()->getSubscriptionCount(), 0u);
}

TEST_F(SubscriptionTest, HandlesAreRandomAndAGuessedOneNamesNothing) {
  SODaSClient client(entry);
  SOCmnString first = client.subscribe({"Dev.Temp"}, 60000);
  SOCmnString second = client.subscribe({"Dev.Temp"}, 60000);
  for (const SOCmnString& handle : {first, second}) {
    // A handle is 32 lowercase hex characters.
    EXPECT_EQ(handle.getLength(), 32u) << handle.str();
    EXPECT_EQ(handle.str().find_first_not_of("0123456789abcdef"), std::string::npos) << handle.str();
  }
  EXPECT_NE(first, second);
  std::string neighbour = first.str();
  // The last character always changes: a '0' becomes '1' and anything else becomes '0', so this
  // names a different handle that shares the rest of a real one.
  neighbour.back() = neighbour.back() == '0' ? '1' : '0';
  EXPECT_FALSE(client.cancel(SOCmnString(neighbour)));
  EXPECT_EQ(client.getServer()->getSubscriptionCount(), 2u);
}

TEST_F(SubscriptionTest, APollAnswersEachSubscriptionOnceHoweverOftenItIsNamed) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Temp", "Dev.Name"}, 60000);
  SODaSPollOptions options;
  // 10000 copies of the valid handle are followed by 10000 copies of an invalid one.
  options.handles.assign(10000, handle);
  options.handles.insert(options.handles.end(), 10000, SOCmnString("nope"));
  SODaSPollResult result = client.getServer()->poll(options);
  ASSERT_EQ(result.lists.size(), 1u);
  // Dev.Temp and Dev.Name come once each even though the handle was named 10000 times; the
  // repeated invalid handle is also reported once.
  EXPECT_EQ(result.lists[0].items.size(), 2u);
  EXPECT_EQ(result.invalidHandles.size(), 1u);
}

TEST_F(SubscriptionTest, AnItemListedAgainIsTakenOnce) {
  SODaSClient client(entry);
  std::vector<SODaSSubscribeItem> items(5000);
  SODaSItemTexts handles;
  // Every entry names Dev.Temp and uses the same handle text "t", so all 5000 describe the same
  // item.
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].itemId = "Dev.Temp";
    handles.add(i, "t", "t");
    items[i].buffering = true;
  }
  std::vector<SODaSItemResult> initial;
  SOCmnString handle;
  // subscribe writes each entry's result back into items, which the check on items.back() below
  // reads.
  ASSERT_EQ(client.getServer()->subscribe(items, handles, -1, 60000, true, initial, handle), S_OK);
  // Each listed entry still gets an initial result, even though the item is kept only once.
  ASSERT_EQ(initial.size(), items.size());
  EXPECT_DOUBLE_EQ(initial.back().value.realValue(), 21.5);
  EXPECT_EQ(items.back().result, S_OK);
  for (double v : {1.0, 2.0, 3.0}) cacheOf("Dev.Temp")->setValue(SOCmnVariant(v));
  // Three changes give three buffered values, not 15000, because the item is held once.
  EXPECT_EQ(itemsOf(client.poll(handle)).size(), 3u);
}

TEST_F(SubscriptionTest, SubscriptionsAndTheirItemsAreBounded) {
  SODaSClient many(entry);
  std::vector<SOCmnString> handles;
  // This fills the server up to SODAS_MAX_SUBSCRIPTIONS.
  for (std::size_t i = 0; i < SODAS_MAX_SUBSCRIPTIONS; ++i) handles.push_back(many.subscribe({"Dev.Temp"}, 60000));
  EXPECT_FALSE(handles.back().isEmpty());
  SOCmnString handle;
  // One more is refused with E_OUTOFMEMORY, and the handle stays empty.
  EXPECT_EQ(subscribeAll(*many.getServer(), tempItems(1, false), handle), E_OUTOFMEMORY);
  EXPECT_TRUE(handle.isEmpty());
  EXPECT_TRUE(many.cancel(handles.front()));
  // Cancelling one subscription frees a slot for a new one.
  EXPECT_EQ(subscribeAll(*many.getServer(), tempItems(1, false), handle), S_OK);

  SODaSClient large(entry);
  // large has its own server, so it takes a full SODAS_MAX_SUBSCRIBED_ITEMS even while many is at
  // its limit.
  EXPECT_EQ(subscribeAll(*large.getServer(), tempItems(SODAS_MAX_SUBSCRIBED_ITEMS, false), handle), S_OK);
  SOCmnString refused;
  // The item bound counts across all subscriptions of a server: one more item on top of the
  // maximum is refused.
  EXPECT_EQ(subscribeAll(*large.getServer(), tempItems(1, false), refused), E_OUTOFMEMORY);
  EXPECT_TRUE(large.cancel(handle));
  EXPECT_EQ(subscribeAll(*large.getServer(), tempItems(1, false), handle), S_OK);
}

// Items that fail are answered with their error and are no part of the
// subscription: they are not kept, and they take nothing of the bounds.
TEST_F(SubscriptionTest, ItemsThatFailAreNotKept) {
  SODaSClient client(entry);
  std::vector<SODaSSubscribeItem> items(SODAS_MAX_SUBSCRIBED_ITEMS);
  std::vector<std::string> unknown(items.size());
  // Each unknown id is distinct ("Dev.Nope0", "Dev.Nope1", ...), so the entries cannot be merged
  // as duplicates; only the last entry names a real tag.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].itemId = unknown[i] = "Dev.Nope" + std::to_string(i);
  items.back().itemId = "Dev.Temp";
  std::vector<SODaSItemResult> initial;
  SOCmnString handle;
  // No handle texts are passed here.
  ASSERT_EQ(client.getServer()->subscribe(items, {}, -1, 60000, false, initial, handle), S_OK);
  EXPECT_EQ(items.front().result, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(items.back().result, S_OK);
  SOCmnString another;
  // Only the one Dev.Temp item was counted against the bound, so 1 + (SODAS_MAX_SUBSCRIBED_ITEMS −
  // 1) items fit exactly.
  EXPECT_EQ(subscribeAll(*client.getServer(), tempItems(SODAS_MAX_SUBSCRIBED_ITEMS - 1, false), another), S_OK);
  EXPECT_FALSE(another.isEmpty());
}

TEST_F(SubscriptionTest, OnePeerHoldsAtMostItsShareOfTheBounds) {
  SODaSClient shared(entry);  // one server object for every peer, as XML-DA has it
  SODaSServer& server = *shared.getServer();
  // The peer text only tells apart whose share a subscription counts against.
  auto subscribeAs = [&](const std::string& peer, std::size_t items, SOCmnString& handle) {
    return subscribeAll(server, tempItems(items, false), handle, peer);
  };
  SOCmnString handle;
  std::vector<SOCmnString> handles;
  for (std::size_t i = 0; i < SODAS_MAX_SUBSCRIPTIONS_PER_PEER; ++i) {
    ASSERT_EQ(subscribeAs("192.0.2.1", 1, handle), S_OK);
    handles.push_back(handle);
  }
  // Peer .1 has used all of its subscriptions, while the server as a whole still has room.
  EXPECT_EQ(subscribeAs("192.0.2.1", 1, handle), E_OUTOFMEMORY);
  EXPECT_EQ(subscribeAs("192.0.2.2", 1, handle), S_OK);
  // Peer .2 already holds 1 item, so a further full share would take it to
  // SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER + 1 items.
  EXPECT_EQ(subscribeAs("192.0.2.2", SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER, handle), E_OUTOFMEMORY);
  // A peer with nothing yet can take exactly its full item share.
  EXPECT_EQ(subscribeAs("192.0.2.3", SODAS_MAX_SUBSCRIBED_ITEMS_PER_PEER, handle), S_OK);
  // A cancelled subscription gives its peer's share back.
  EXPECT_TRUE(shared.cancel(handles.front()));
  EXPECT_EQ(subscribeAs("192.0.2.1", 1, handle), S_OK);
}

TEST_F(SubscriptionTest, BufferedValuesAreBoundedOverallAndTheLatestIsKept) {
  SODaSClient client(entry);
  constexpr std::size_t kItems = 400;
  SOCmnString handle;
  // 400 buffered items all name Dev.Temp, told apart by client handles "0" to "399".
  ASSERT_EQ(subscribeAll(*client.getServer(), tempItems(kItems, true), handle), S_OK);
  client.poll(handle);
  // 80 changes × 400 items make 32000 values, more than the overall buffer bound, so the poll
  // reports an overflow.
  for (int i = 1; i <= 80; ++i) cacheOf("Dev.Temp")->setValue(SOCmnVariant(100.0 + i));
  SODaSPollResult result = client.poll(handle);
  EXPECT_TRUE(result.bufferOverflow);
  auto items = itemsOf(result);
  // Besides the bounded values, each item may also carry its latest one, so up to 400 values more
  // are allowed.
  EXPECT_LE(items.size(), SODAS_MAX_BUFFERED_VALUES + kItems);
  std::map<std::string, double> latest;
  // Later entries for a handle overwrite earlier ones, so the map keeps the last value delivered
  // for each handle, which must be 100 + 80 = 180.
  for (const auto& item : items) latest[item.clientHandle.str()] = item.value.value.realValue();
  ASSERT_EQ(latest.size(), kItems);
  for (const auto& [clientHandle, value] : latest) EXPECT_DOUBLE_EQ(value, 180.0) << clientHandle;
  // The values a poll took are free again.
  for (int i = 1; i <= 10; ++i) cacheOf("Dev.Temp")->setValue(SOCmnVariant(200.0 + i));
  result = client.poll(handle);
  EXPECT_FALSE(result.bufferOverflow);
  // 10 changes × 400 items make 4000 values, which the test expects to fit under the bound once
  // the earlier values are taken.
  EXPECT_EQ(itemsOf(result).size(), 10 * kItems);
}

TEST_F(SubscriptionTest, PingRateIsBoundedByTheSubscriptionExpiry) {
  // With these entry timeouts, a subscription that asks for a ping rate of a full day must still
  // expire; the loop below waits up to 10 s (1000 × 10 ms).
  entry.setTimeouts(30000, 0, 200);
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Temp"}, 24 * 3600 * 1000);
  auto server = client.getServer();
  for (int i = 0; i < 1000 && server->getSubscriptionCount() > 0; ++i) plat::sleep_ms(10);
  EXPECT_EQ(server->getSubscriptionCount(), 0u);
}

TEST_F(SubscriptionTest, PollsPastTheWaitingBoundAreAnsweredAtOnceWithTheTimeTheirWaitWouldEnd) {
  SODaSClient client(entry);
  auto server = client.getServer();
  SOCmnString waiting = client.subscribe({"Dev.Temp"}, 60000);
  SOCmnString other = client.subscribe({"Dev.Name"}, 60000);
  auto holdingPoll = [&](const SOCmnString& handle) {
    SODaSPollOptions options;
    options.handles = {handle};
    options.hasHoldTime = true;
    options.holdTime = std::chrono::system_clock::now() + std::chrono::minutes(9);
    // Only one poll may hold and wait at a time, so a second holding poll cannot wait.
    options.maxWaitingPolls = 1;
    // options and server are captured by value, so the poll running on another thread does not
    // refer to this lambda's locals.
    return std::async(std::launch::async, [server, options] { return server->poll(options); });
  };
  auto first = holdingPoll(waiting);
  // While the first poll holds, its subscription is busy.
  for (int i = 0; i < 1000 && client.poll(waiting).result != SODAS_E_BUSY; ++i) plat::sleep_ms(10);
  ASSERT_EQ(client.poll(waiting).result, SODAS_E_BUSY);
  auto second = holdingPoll(other);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  SODaSPollResult answered = second.get();
  EXPECT_EQ(answered.result, S_OK);
  EXPECT_EQ(itemsOf(answered).size(), 1u);
  ASSERT_TRUE(answered.answerAt.has_value());
  // The second poll is answered at once and carries the time its hold would have ended, about nine
  // minutes from now.
  EXPECT_GT(*answered.answerAt, std::chrono::steady_clock::now() + std::chrono::minutes(8));
  EXPECT_FALSE(client.poll(other).answerAt.has_value()) << "a poll that does not hold is answered at once";
  // The first poll is still holding.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(client.cancel(waiting));
  // Cancelling its subscription ends the first poll's hold.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
