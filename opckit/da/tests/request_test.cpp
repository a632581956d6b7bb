// Reads and writes through the engine: from the cache, from the device
// (queued to the application), joined reads, deadlines, conversions.
#include <gtest/gtest.h>

#include <future>

#include "opckit/da/client.h"
#include "opckit/da/tests/test_space.h"

namespace {

using std::chrono::milliseconds;

// Each test gets a fresh entry and address space; app serves the requests that go to the device
// and counts them.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::buildTestSpace(entry, app); }
  SODaSEntry entry;
  kittest::TestApp app;
};

// One read of seven ids returns one result per id in order: a write-only item gives
// OPC_E_WRITEONLY, an unknown id OPC_E_UNKNOWNITEMID, an empty id OPC_E_INVALIDITEMID, while
// Dev.Broken is read with device-failure quality.
TEST_F(RequestTest, ReadsItemsWithTheirResults) {
  SODaSClient client(entry);
  auto values = client.read({"Dev.Temp", "Dev.Count", "Dev.Name", "Dev.Secret", "Dev.Nope", "", "Dev.Broken"});
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[0].result, S_OK);
  EXPECT_DOUBLE_EQ(values[0].value.realValue(), 21.5);
  EXPECT_EQ(values[0].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(values[1].value.intValue(), 42);
  EXPECT_EQ(values[2].value.stringValue(), "scale");
  EXPECT_EQ(values[3].result, OPC_E_WRITEONLY);
  EXPECT_EQ(values[4].result, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(values[5].result, OPC_E_INVALIDITEMID);
  EXPECT_EQ(values[6].quality, OPC_QUALITY_DEVICE_FAILURE);
}

// A read finds the branch of ids in a row once: each id of a read whose ids
// change branches, miss them and come back gives what it gives alone.
TEST_F(RequestTest, ItemsInARowReadAsEachAlone) {
  SODaSClient client(entry);
  // The ids switch branches, name branches themselves ("Bulk", "Dev"), use unknown branches
  // ("Nope", "Empty"), have no branch ("Item08"), differ in case ("bulk") or nest a full id under
  // another branch ("Bulk.Dev.Temp"), so a remembered branch that went stale would show as a
  // mismatch.
  const std::vector<SOCmnString> ids = {"Bulk.Item01", "Bulk.Item02", "Dev.Temp",  "Bulk.Item03", "Nope.Item04",
                                        "Bulk.Item05", "Empty.Item06", "Bulk",     "Bulk.Item99", "Bulk.Item07",
                                        "Dev",         "Dev.Count",   "Item08",    "Bulk.Item08", "bulk.Item09",
                                        "Bulk.Item09", "Bulk.Dev.Temp", "Dev.Temp"};
  auto together = client.read(ids);
  ASSERT_EQ(together.size(), ids.size());
  // Each id is read again alone; its result, hasValue and value must equal its slot in the joint
  // read.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto alone = client.read({ids[i]});
    SCOPED_TRACE(ids[i].str());
    EXPECT_EQ(together[i].itemId, ids[i]);
    EXPECT_EQ(together[i].result, alone[0].result);
    EXPECT_EQ(together[i].hasValue, alone[0].hasValue);
    if (alone[0].hasValue) {
      EXPECT_DOUBLE_EQ(together[i].value.realValue(), alone[0].value.realValue());
    }
  }
  EXPECT_EQ(together[0].result, S_OK);
  // Slot 15 is Bulk.Item09, expected to read 9.5.
  EXPECT_DOUBLE_EQ(together[15].value.realValue(), 9.5);
  // Slot 4, "Nope.Item04", names a branch that does not exist.
  EXPECT_EQ(together[4].result, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(together[14].result, OPC_E_UNKNOWNITEMID);  // names compare exactly
}

// An item the caller has refused already keeps its result: it is neither
// read, written nor subscribed, and the others are served as ever.
TEST_F(RequestTest, ItemsTheCallerRefusedAreNotServed) {
  // Calls the server directly so that items can be handed in with an error result already set;
  // such items must come back untouched.
  SODaSClient client(entry);
  SODaSServer& server = *client.getServer();
  const SODaSDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  // Both items name Dev.Temp; only the first is refused.
  std::vector<SODaSReadItem> reads(2);
  for (auto& item : reads) item.itemId = "Dev.Temp";
  reads[0].result = OPC_E_UNKNOWNPATH;
  std::vector<SODaSItemResult> outcomes;
  ASSERT_EQ(server.read(reads, outcomes, deadline), S_OK);
  // outcomeIn finds an item's outcome in the shared outcomes; a refused item keeps its own result
  // and takes no slot there.
  EXPECT_EQ(reads[0].outcomeIn(outcomes).result, OPC_E_UNKNOWNPATH);
  EXPECT_FALSE(reads[0].outcomeIn(outcomes).hasValue);
  EXPECT_DOUBLE_EQ(reads[1].outcomeIn(outcomes).value.realValue(), 21.5);
  EXPECT_EQ(outcomes.size(), 1u) << "room for the value of the item read only";

  std::vector<SODaSWriteItem> writes(1);
  writes[0].itemId = "Dev.Temp";
  writes[0].value = 0;
  writes[0].result = OPC_E_UNKNOWNPATH;
  // The value to write, 7.0, is passed alongside the items; as the only item is refused, the cache
  // keeps 21.5.
  ASSERT_EQ(server.write(writes, {SOCmnVariant(7.0)}, true, outcomes, deadline), S_OK);
  EXPECT_EQ(writes[0].outcomeIn(outcomes).result, OPC_E_UNKNOWNPATH);
  EXPECT_DOUBLE_EQ(client.read({"Dev.Temp"})[0].value.realValue(), 21.5) << "not written";

  std::vector<SODaSSubscribeItem> subscribed(1);
  subscribed[0].itemId = "Dev.Temp";
  subscribed[0].result = OPC_E_BADTYPE;
  std::vector<SODaSItemResult> initial;
  SOCmnString handle;
  // With its only item refused, subscribe still returns S_OK but keeps nothing, so the handle
  // stays empty and no initial value comes back.
  ASSERT_EQ(server.subscribe(subscribed, {}, -1, 60000, true, initial, handle), S_OK);
  EXPECT_TRUE(handle.isEmpty()) << "no item to keep";
  EXPECT_TRUE(initial.empty()) << "values only of the items that succeed";
  EXPECT_EQ(subscribed[0].result, OPC_E_BADTYPE);
}

// The cache converts to the tag's native type, VT_I4: 12.7 is stored as 13, not 12; "twelve" does
// not convert, so setValue fails and 13 stays.
TEST_F(RequestTest, CacheConvertsWritesAndKeepsOldValueOnFailure) {
  auto tag = entry.getNameSpaceRoot()->findTag("Dev.Count");
  auto cache = tag->getCache();
  EXPECT_TRUE(cache->setValue(SOCmnVariant(12.7)));
  SOCmnVariant v;
  cache->getValue(v);
  EXPECT_EQ(v.vt(), VT_I4);
  EXPECT_EQ(v.intValue(), 13);
  EXPECT_FALSE(cache->setValue(SOCmnVariant("twelve")));
  cache->getValue(v);
  EXPECT_EQ(v.intValue(), 13);
}

// Each written value is converted to the tag's native type: "3.25" becomes 3.25; "perhaps" does
// not convert for Dev.Flag, nor does an empty variant for Dev.Name; Dev.Count is read-only. With
// true, the written values come back in the results.
TEST_F(RequestTest, WritesConvertToTheNativeTypeOrFail) {
  SODaSClient client(entry);
  auto results = client.write({{"Dev.Temp", SOCmnVariant("3.25")},
                               {"Dev.Count", SOCmnVariant(std::int32_t{1})},
                               {"Dev.Flag", SOCmnVariant("perhaps")},
                               {"Dev.Secret", SOCmnVariant(std::int32_t{5})},
                               {"Dev.Nope", SOCmnVariant(1.0)},
                               {"Dev.Name", SOCmnVariant()}},
                              true);
  EXPECT_EQ(results[0].result, S_OK);
  EXPECT_DOUBLE_EQ(results[0].value.converted(VT_R8, nullptr).realValue(), 3.25);
  EXPECT_EQ(results[1].result, OPC_E_READONLY);
  EXPECT_EQ(results[2].result, OPC_E_BADTYPE);
  EXPECT_EQ(results[3].result, S_OK);
  EXPECT_FALSE(results[3].hasValue);  // a write-only value is never read back
  EXPECT_EQ(results[4].result, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(results[5].result, OPC_E_BADTYPE);
  EXPECT_DOUBLE_EQ(client.read({"Dev.Temp"})[0].value.realValue(), 3.25);
}

// A VT_UI1 tag holds 0 to 255: 300.0 converts as a number but lies out of range, so OPC_E_RANGE,
// while the string "2" is accepted.
TEST_F(RequestTest, OutOfRangeWriteIsRange) {
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName("Small");
  tag->setNativeDatatype(VT_UI1);
  tag->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
  entry.getNameSpaceRoot()->addLeaf(tag);
  SODaSClient client(entry);
  EXPECT_EQ(client.write({{"Small", SOCmnVariant(300.0)}})[0].result, OPC_E_RANGE);
  EXPECT_EQ(client.write({{"Small", SOCmnVariant("2")}})[0].result, S_OK);
}

// With autoComplete off the app holds device requests until completeHeld; the read, on its own
// thread, must still be waiting after 50 ms, then return deviceValue 99.
TEST_F(RequestTest, QueuedReadWaitsForTheApplication) {
  app.autoComplete = false;
  app.deviceValue = 99;
  SODaSClient client(entry);
  // A maximum age of 0 sends the read to the device, unlike the 60000 of the cache test below.
  auto reading = std::async(std::launch::async, [&] { return client.read({"Dev.Queued"}, 0, milliseconds(10000)); });
  // Waits until the app holds one request and fails if none arrives.
  ASSERT_TRUE(app.waitHeld(1));
  EXPECT_EQ(reading.wait_for(milliseconds(50)), std::future_status::timeout);
  auto held = app.held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0]->isPending());
  EXPECT_FALSE(held[0]->isCompleted());
  app.completeHeld();
  auto values = reading.get();
  EXPECT_EQ(values[0].result, S_OK);
  EXPECT_EQ(values[0].value.intValue(), 99);
  EXPECT_TRUE(held[0]->isCompleted());
}

// Two clients read the queued tag at once: the second read joins the request already held, so the
// app sees one request and a single completeHeld ends both reads.
TEST_F(RequestTest, ReadsOfOneTagJoin) {
  app.autoComplete = false;
  SODaSClient a(entry), b(entry);
  auto first = std::async(std::launch::async, [&] { return a.read({"Dev.Queued"}, 0, milliseconds(10000)); });
  ASSERT_TRUE(app.waitHeld(1));
  auto second = std::async(std::launch::async, [&] { return b.read({"Dev.Queued"}, 0, milliseconds(10000)); });
  EXPECT_EQ(second.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(app.requestsSeen.load(), 1);
  app.completeHeld();
  EXPECT_EQ(first.get()[0].result, S_OK);
  EXPECT_EQ(second.get()[0].result, S_OK);
  EXPECT_EQ(app.requestsSeen.load(), 1);
}

// After 100 ms the queued item gives E_TIMEDOUT while the cached item still reads S_OK; a failure
// the app reports for a later read is passed to the caller as it is.
TEST_F(RequestTest, DeadlinePassingGivesTimedOutAndFailuresPassThrough) {
  app.autoComplete = false;
  SODaSClient client(entry);
  auto values = client.read({"Dev.Queued", "Dev.Temp"}, 0, milliseconds(100));
  EXPECT_EQ(values[0].result, E_TIMEDOUT);
  EXPECT_EQ(values[1].result, S_OK);
  // The timed-out request is still held by the app; it is completed with E_FAIL before the next
  // read.
  ASSERT_TRUE(app.waitHeld(1));
  app.completeHeld(E_FAIL);
  auto again = std::async(std::launch::async, [&] { return client.read({"Dev.Queued"}, 0, milliseconds(10000)); });
  ASSERT_TRUE(app.waitHeld(1));
  app.completeHeld(E_FAIL);
  EXPECT_EQ(again.get()[0].result, E_FAIL);
}

// The cache holds 5 of good quality set just now, so a maximum age of 60000 ms accepts it and no
// request reaches the app, though autoComplete is off.
TEST_F(RequestTest, MaxAgeServesFreshValuesFromTheCache) {
  app.autoComplete = false;
  auto tag = entry.getNameSpaceRoot()->findTag("Dev.Queued");
  tag->getCache()->set(SOCmnVariant(std::int32_t{5}), OPC_QUALITY_GOOD);
  SODaSClient client(entry);
  auto values = client.read({"Dev.Queued"}, 60000, milliseconds(2000));
  EXPECT_EQ(values[0].result, S_OK);
  EXPECT_EQ(values[0].value.intValue(), 5);
  EXPECT_EQ(app.requestsSeen.load(), 0);
}

// autoComplete is left on here, so the app completes the write at once; "17" comes back converted
// to 17.
TEST_F(RequestTest, QueuedWriteCompletesThroughTheApplication) {
  SODaSClient client(entry);
  auto results = client.write({{"Dev.Queued", SOCmnVariant("17")}}, true);
  EXPECT_EQ(results[0].result, S_OK);
  EXPECT_EQ(results[0].value.converted(VT_I4, nullptr).intValue(), 17);
}

// stop must end the waiting read and write with E_FAIL at once rather than after their 60 s
// deadlines; while stopped, a new read fails immediately.
TEST_F(RequestTest, StoppingTheEntryEndsWaitingReadsAndWrites) {
  app.autoComplete = false;
  SODaSClient client(entry);
  auto read = std::async(std::launch::async, [&] { return client.read({"Dev.Queued"}, 0, milliseconds(60000)); });
  auto write = std::async(std::launch::async, [&] {
    return client.write({{"Dev.Queued", SOCmnVariant(std::int32_t{4})}}, false, milliseconds(60000));
  });
  ASSERT_TRUE(app.waitHeld(2));
  entry.stop();
  EXPECT_EQ(read.get()[0].result, E_FAIL);  // not E_TIMEDOUT a minute later
  EXPECT_EQ(write.get()[0].result, E_FAIL);
  EXPECT_EQ(client.read({"Dev.Queued"}, 0, milliseconds(60000))[0].result, E_FAIL);  // stopped: no new waits
  // The read refused while stopped still left a third request with the app; all three are
  // completed before the entry starts again.
  ASSERT_TRUE(app.waitHeld(3));
  app.completeHeld();
  entry.start();
  auto again = std::async(std::launch::async, [&] { return client.read({"Dev.Queued"}, 0, milliseconds(10000)); });
  ASSERT_TRUE(app.waitHeld(1));
  app.completeHeld();
  EXPECT_EQ(again.get()[0].result, S_OK);
}

// A request completes only once: a second complete returns false and keeps S_OK, and completing a
// write applies the given quality to the tag's cache.
TEST(Request, CompletesOnceAndAppliesTheWriteQuality) {
  auto tag = SOCmnNew<SODaSTag>();
  tag->setNativeDatatype(VT_I4);
  auto request = SOCmnNew<SODaSRequest>(SODaSRequest::write, tag, SOCmnVariant(std::int32_t{3}));
  // Marks the request pending, as a held device request is, before it completes.
  request->pending();
  EXPECT_TRUE(request->isPending());
  EXPECT_TRUE(request->complete(S_OK, true, OPC_QUALITY_LOCAL_OVERRIDE, false, true));
  EXPECT_FALSE(request->complete(E_FAIL));
  EXPECT_EQ(request->getResult(), S_OK);
  EXPECT_FALSE(request->isPending());
  EXPECT_EQ(tag->getCache()->getQuality(), OPC_QUALITY_LOCAL_OVERRIDE);
}

}  // namespace
