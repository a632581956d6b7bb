// Subscriptions: changes between polls, waiting for a change, buffering,
// sampling of queued tags, cancelling and expiry.
#include <gtest/gtest.h>

#include <thread>

#include "opckit/da/client.h"
#include "opckit/da/subscription.h"
#include "opckit/da/tests/test_space.h"
#include "platform/clock.h"

namespace {

using std::chrono::milliseconds;

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::buildTestSpace(entry, app); }
  SOCmnPointer<SODaSCache> cacheOf(const char* id) { return entry.getNameSpaceRoot()->findTag(id)->getCache(); }
  static std::vector<SODaSPolledItem> itemsOf(const SODaSPollResult& r) {
    return r.lists.empty() ? std::vector<SODaSPolledItem>{} : r.lists[0].items;
  }
  SODaSEntry entry;
  kittest::TestApp app;
};

TEST_F(SubscriptionTest, ReportsWhatChangedBetweenPolls) {
  SODaSClient client(entry);
  std::vector<SODaSItemValue> initial;
  SOCmnString handle = client.subscribe({"Dev.Temp", "Dev.Name", "Dev.Nope"}, 60000, 0, false, &initial);
  ASSERT_FALSE(handle.isEmpty());
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_DOUBLE_EQ(initial[0].value.realValue(), 21.5);
  EXPECT_EQ(initial[2].result, OPC_E_UNKNOWNITEMID);
  EXPECT_TRUE(itemsOf(client.poll(handle)).empty());
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(22.0));
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(23.0));
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);  // only the latest value without buffering
  EXPECT_EQ(items[0].value.itemId, "Dev.Temp");
  EXPECT_DOUBLE_EQ(items[0].value.value.realValue(), 23.0);
  cacheOf("Dev.Temp")->setValue(SOCmnVariant(23.0));  // the same reading again is no change
  EXPECT_TRUE(itemsOf(client.poll(handle)).empty());
  EXPECT_EQ(itemsOf(client.poll(handle, milliseconds(0), true)).size(), 2u);
}

TEST_F(SubscriptionTest, FirstPollDeliversValuesNotReturnedOnSubscribe) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Count"}, 60000);
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value.value.intValue(), 42);
}

TEST_F(SubscriptionTest, WaitingPollReturnsWithAChange) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Temp"}, 60000, 0, false, nullptr);
  client.poll(handle);
  std::thread writer([&] {
    plat::sleep_ms(50);
    cacheOf("Dev.Temp")->setValue(SOCmnVariant(30.0));
  });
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
  for (int i = 0; i < 150; ++i) cacheOf("Dev.Temp")->setValue(SOCmnVariant(100.0 + i));
  auto result = client.poll(handle);
  EXPECT_TRUE(result.bufferOverflow);
  EXPECT_EQ(itemsOf(result).size(), SODaSSubscription::kMaxBufferedValues);
}

TEST_F(SubscriptionTest, QueuedTagsAreSampledFromTheDevice) {
  SODaSClient client(entry);
  SOCmnString handle = client.subscribe({"Dev.Queued"}, 60000, 0, false, nullptr);
  client.poll(handle, milliseconds(0));
  app.deviceValue = 1234;
  std::int64_t seen = 0;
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
  EXPECT_FALSE(client.cancel(cancelled));
  SOCmnString expiring = client.subscribe({"Dev.Temp"}, 100);
  auto server = client.getServer();
  for (int i = 0; i < 200 && server->getSubscriptionCount() > 0; ++i) plat::sleep_ms(10);
  EXPECT_EQ(server->getSubscriptionCount(), 0u);
  auto result = client.poll(expiring);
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
  ASSERT_TRUE(tag->updateConnectedItems(SOCmnVariant("SD;R"), OPC_QUALITY_GOOD));
  auto items = itemsOf(client.poll(handle));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value.value.stringValue(), "SD;R");
  EXPECT_EQ(client.read({"Dev.Response"})[0].value.stringValue(), "SD;R");
  EXPECT_EQ(app.requestsSeen.load(), 0);  // report tags are not sampled
}

TEST_F(SubscriptionTest, NoValidItemMeansNoSubscription) {
  SODaSClient client(entry);
  EXPECT_TRUE(client.subscribe({"Dev.Nope", "Dev.Secret"}, 1000).isEmpty());
  EXPECT_EQ(client.getServer()->getSubscriptionCount(), 0u);
}

}  // namespace
