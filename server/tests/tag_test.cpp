// Tags through the kit's in-process client: queued reads that wait for the
// result of their command, the held request, values written as text into
// the cache, and the tags that hold no reply of their own command.
#include <clocale>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "server/display_tag.h"
#include "server/plain_tags.h"
#include "server/tests/space_fixture.h"
#include "testsupport/eventually.h"

namespace {

using namespace spacetest;
using std::chrono::milliseconds;

class TagTest : public SpaceTest {
 protected:
  // Starts a client read of one item; it returns when its request completes.
  std::future<SODaSItemValue> startRead(const char* itemId) {
    return std::async(std::launch::async, [this, id = SOCmnString(itemId)] { return client.read({id})[0]; });
  }
  // The requests in the gateway's queue that wait for a result.
  std::size_t pendingRequests() {
    std::size_t count = 0;
    for (const auto& request : gateway.queue.snapshot()) count += request->isPending() ? 1 : 0;
    return count;
  }
  SODaSItemValue readNow(const char* itemId) { return client.read({itemId})[0]; }
};

TEST_F(TagTest, AReadWaitsForTheResultOfItsCommand) {
  SOCmnPointer<Tag> tag = place("Weight.Net.Value", "double", "WS");
  for (WORD expected : {OPC_QUALITY_BAD, OPC_QUALITY_GOOD}) {  // the first value after start-up has quality 0
    std::size_t before = gateway.sent().size();
    auto reading = startRead("B1.Weight.Net.Value");
    ASSERT_TRUE(gateway.waitSent(before + 1));
    Sent sent = gateway.sent().back();
    EXPECT_EQ(sent.device, "B1");
    EXPECT_EQ(sent.command, "WS");
    EXPECT_EQ(sent.tag, tag);
    ASSERT_TRUE(testfix::eventually([&] { return pendingRequests() == 1; }));
    EXPECT_EQ(reading.wait_for(milliseconds(0)), std::future_status::timeout);
    deliver(*tag, ws("S", "   12.345", "g", tail()));
    SODaSItemValue value = reading.get();
    EXPECT_EQ(value.result, S_OK);
    EXPECT_EQ(value.value, SOCmnVariant(12.345));
    EXPECT_EQ(value.quality, expected);
  }
}

// A unit may finish and hand its result over before it has answered the
// tag: the tag holds its request before it asks, so the result finds it.
TEST_F(TagTest, AResultBeforeTheUnitsAnswerCompletesTheRead) {
  place("Weight.Net.Value", "double", "WS");
  gateway.resultBeforeAnswer = [](Tag& tag) { deliver(tag, ws("S", "3.5", "g", tail())); };
  SODaSItemValue value = client.read({"B1.Weight.Net.Value"}, 0, milliseconds(3000))[0];
  EXPECT_EQ(value.result, S_OK);
  EXPECT_EQ(value.value, SOCmnVariant(3.5));
}

TEST_F(TagTest, ANewRequestCompletesTheHeldOneWithTheCachedValue) {
  SOCmnPointer<Tag> tag = place("Weight.Net.Value", "double", "WS");
  tag->notifyEvent("5.5");
  tag->setQuality(OPC_QUALITY_GOOD);
  auto first = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(gateway.waitSent(1));
  ASSERT_TRUE(testfix::eventually([&] { return pendingRequests() == 1; }));
  // A second request of the same tag, as the kit makes when the first one's
  // read is no longer open for joining.
  auto second = SOCmnNew<SODaSRequest>(SODaSRequest::read, SOCmnPointer<SODaSTag>(tag));
  gateway.queue.add(second);
  gateway.offerAgain();
  SODaSItemValue firstValue = first.get();
  EXPECT_EQ(firstValue.result, S_OK);
  EXPECT_EQ(firstValue.value, SOCmnVariant(5.5));
  ASSERT_TRUE(gateway.waitSent(2));
  ASSERT_TRUE(testfix::eventually([&] { return second->isPending(); }));
  deliver(*tag, ws("S", "7.25", "g", tail()));
  EXPECT_TRUE(second->isCompleted());
  EXPECT_EQ(tag->getCache()->get().value, SOCmnVariant(7.25));
}

TEST_F(TagTest, UnitAnswersDecideTheRead) {
  SOCmnPointer<Tag> tag = place("Weight.Net.Value", "double", "WS");
  // E_FAIL: the read fails.
  gateway.answerNext({E_FAIL});
  EXPECT_EQ(readNow("B1.Weight.Net.Value").result, E_FAIL);
  // Busy twice: the request waits in the queue, unheld, until it is offered
  // again and the unit takes it.
  gateway.answerNext({CommandGateway::kBusy, CommandGateway::kBusy});
  auto reading = startRead("B1.Weight.Net.Value");
  ASSERT_TRUE(gateway.waitSent(2));
  gateway.offerAgain();
  ASSERT_TRUE(gateway.waitSent(3));
  EXPECT_EQ(pendingRequests(), 0u);
  gateway.offerAgain();
  ASSERT_TRUE(gateway.waitSent(4));
  ASSERT_TRUE(testfix::eventually([&] { return pendingRequests() == 1; }));
  deliver(*tag, ws("S", "2.0", "g", tail()));
  EXPECT_EQ(reading.get().value, SOCmnVariant(2.0));
}

TEST_F(TagTest, ReadsCompleteAtOnceWhileDisconnectedOrCommandActive) {
  place("Weight.Net.Value", "double", "WS");
  place("Weight.Net.Display", "string", "WS");
  place("System.Config.Response");
  place("System.Config.Request");
  gateway.connected = false;
  std::vector<SODaSItemValue> values =
      client.read({"B1.Weight.Net.Value", "B1.Weight.Net.Display", "B1.System.Config.Response"});
  for (const SODaSItemValue& value : values) EXPECT_EQ(value.result, S_OK) << value.itemId.str();
  EXPECT_EQ(values[0].quality, OPC_QUALITY_DEVICE_FAILURE);
  EXPECT_EQ(values[2].quality, OPC_QUALITY_DEVICE_FAILURE);
  // The Net display shows its error line as a good value.
  EXPECT_EQ(values[1].value, SOCmnVariant(DisplayTag::kErrorLine));
  EXPECT_EQ(values[1].quality, OPC_QUALITY_GOOD);
  // A raw request that cannot be sent fails.
  EXPECT_EQ(client.write({{"B1.System.Config.Request", SOCmnVariant("SD;R")}})[0].result, E_FAIL);
  EXPECT_EQ(traced('E').size(), 4u);
  EXPECT_EQ(traced('E')[0], "ItemTag::handleRequest: CommUnit disconnected");
  EXPECT_EQ(traced('E')[1], "DisplayTag::handleRequest: CommUnit disconnected");
  EXPECT_EQ(traced('E')[2], "Tag::handleRequest: CommUnit disconnected");
  EXPECT_EQ(traced('E')[3], "RequestTag::handleRequest: CommUnit disconnected");

  gateway.connected = true;
  gateway.cmdActive = true;
  SODaSItemValue value = readNow("B1.Weight.Net.Value");
  EXPECT_EQ(value.result, S_OK);
  EXPECT_EQ(value.quality, OPC_QUALITY_BAD);
  EXPECT_TRUE(gateway.sent().empty());
}

TEST_F(TagTest, SkipNotifySwallowsExactlyOneUpdate) {
  SOCmnPointer<Tag> lastError = place("Status.LastErrorCode", "int", "WS");
  lastError->notifyEvent("42");  // as an error reply writes it
  deliver(*lastError, ws("S", "1", "g", tail()));
  EXPECT_EQ(lastError->getCache()->get().value, SOCmnVariant(std::int32_t{42}));
  lastError->notifyEvent("43");
  EXPECT_EQ(lastError->getCache()->get().value, SOCmnVariant(std::int32_t{43}));
  // A client write completes without touching the balance.
  std::size_t sent = gateway.sent().size();
  EXPECT_EQ(client.write({{"B1.Status.LastErrorCode", SOCmnVariant(2.5)}})[0].result, S_OK);
  EXPECT_EQ(client.write({{"B1.Status.LastErrorCode", SOCmnVariant(3e10)}})[0].result, OPC_E_RANGE);
  EXPECT_EQ(gateway.sent().size(), sent);
}

// Values are written as text and converted without the process locale: a
// numeric tag takes the text's leading number, an integer rounds half to
// even, a value out of range leaves the old one.
TEST_F(TagTest, ValuesAreConvertedWithoutTheLocale) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // where the machine has it
  struct Row {
    const char* datatype;
    const char* reply;
    SOCmnVariant value;
  };
  const Row rows[] = {
      {"int", "12.7 g", std::int32_t{13}},     {"int", "12.5", std::int32_t{12}},
      {"int", "13.5", std::int32_t{14}},       {"int", "3e10", std::int32_t{14}},
      {"int", "-2.5 kg", std::int32_t{-2}},    {"double", "12.7 g", 12.7},
      {"double", "0,5", 0.0},                  {"double", "abc", 0.0},
      {"string", "12.7 g", "12.7 g"},          {"Double", " -0.25", -0.25},
  };
  std::map<std::string, SOCmnPointer<Tag>> byType;
  for (const char* type : {"int", "double", "string", "Double"})
    byType[type] = place((std::string("Custom.") + type).c_str(), type, "XX");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.datatype) + " <- " + row.reply);
    std::string id = std::string("B1.Custom.") + row.datatype;
    std::size_t before = gateway.sent().size();
    auto reading = startRead(id.c_str());
    ASSERT_TRUE(gateway.waitSent(before + 1));
    ASSERT_TRUE(testfix::eventually([&] { return pendingRequests() == 1; }));
    deliver(*byType[row.datatype], row.reply);
    EXPECT_EQ(reading.get().value, row.value);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(TagTest, RawRequestsSendTheWrittenTextAsItIs) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  SOCmnPointer<Tag> request = place("System.Config.Request");
  // The request completes with its reply: here the balance answers each one.
  gateway.resultBeforeAnswer = [](Tag& tag) { tag.completeTagRequest(S_OK); };
  EXPECT_EQ(client.write({{"B1.System.Config.Request", SOCmnVariant("")}})[0].result, S_OK);
  EXPECT_TRUE(gateway.sent().empty());
  EXPECT_EQ(client.write({{"B1.System.Config.Request", SOCmnVariant("SD;R")}})[0].result, S_OK);
  // Busy twice: the write waits in the queue until it is offered again and taken.
  gateway.answerNext({CommandGateway::kBusy, CommandGateway::kBusy});
  auto busyWrite = std::async(std::launch::async, [this] {
    return client.write({{"B1.System.Config.Request", SOCmnVariant(0.5)}})[0].result;
  });
  for (std::size_t offers = 2; offers <= 3; ++offers) {
    ASSERT_TRUE(gateway.waitSent(offers));
    EXPECT_EQ(busyWrite.wait_for(milliseconds(0)), std::future_status::timeout);
    gateway.offerAgain();
  }
  EXPECT_EQ(busyWrite.get(), S_OK);
  // Refused by the unit (its session closed meanwhile): nothing was sent.
  gateway.answerNext({E_FAIL});
  EXPECT_EQ(client.write({{"B1.System.Config.Request", SOCmnVariant("XB")}})[0].result, E_FAIL);
  std::vector<std::string> commands;
  for (const Sent& s : gateway.sent()) {
    commands.push_back(s.command.str());
    EXPECT_EQ(s.tag, request);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"SD;R", "0.5", "0.5", "0.5", "XB"}));
  // A read (which the kit refuses for this write-only item) gives the empty text.
  EXPECT_EQ(readNow("B1.System.Config.Request").result, OPC_E_WRITEONLY);
  auto read = SOCmnNew<SODaSRequest>(SODaSRequest::read, SOCmnPointer<SODaSTag>(request));
  request->handleRequest(read.get());
  EXPECT_TRUE(read->isCompleted());
  EXPECT_EQ(request->getCache()->get().value, SOCmnVariant(""));
  EXPECT_EQ(request->getCache()->getQuality(), OPC_QUALITY_GOOD);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(TagTest, ResponseIsSeenByReadsAndSubscriptions) {
  SOCmnPointer<Tag> response = place("System.Config.Response");
  SOCmnString handle = client.subscribe({"B1.System.Config.Response"}, 60000, 0);
  ASSERT_FALSE(handle.isEmpty());
  client.poll(handle);
  response->notifyEvent("SD;R");
  SODaSItemValue value = readNow("B1.System.Config.Response");
  EXPECT_EQ(value.value, SOCmnVariant("SD;R"));
  EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
  SODaSPollResult polled = client.poll(handle, milliseconds(2000));
  ASSERT_EQ(polled.lists.size(), 1u);
  ASSERT_FALSE(polled.lists[0].items.empty());
  EXPECT_EQ(polled.lists[0].items.back().value.value, SOCmnVariant("SD;R"));
  EXPECT_TRUE(gateway.sent().empty());
}

TEST_F(TagTest, PowerFailShowsWhetherTheSessionIsOpen) {
  gateway.connected = false;  // tags are built before the units
  SOCmnPointer<Tag> powerFail = place("Status.PowerFail");
  EXPECT_EQ(powerFail->getCache()->get().value, SOCmnVariant(std::int32_t{1}));
  SODaSItemValue value = readNow("B1.Status.PowerFail");
  EXPECT_EQ(value.value, SOCmnVariant(std::int32_t{1}));
  EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
  gateway.connected = true;
  EXPECT_EQ(readNow("B1.Status.PowerFail").value, SOCmnVariant(std::int32_t{0}));
  EXPECT_TRUE(gateway.sent().empty());
}

TEST_F(TagTest, MemoryItemsKeepWhatClientsWrite) {
  place("Mem.Comment");
  gateway.connected = false;
  EXPECT_EQ(client.write({{"B1.Mem.Comment", SOCmnVariant("tared at 9:00")}})[0].result, S_OK);
  SODaSItemValue value = readNow("B1.Mem.Comment");
  EXPECT_EQ(value.value, SOCmnVariant("tared at 9:00"));
  EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
  EXPECT_TRUE(gateway.sent().empty());
}

TEST(TagTypes, DatatypeNamesMapWithoutRegardToCase) {
  EXPECT_EQ(nativeTypeFromName("string"), VT_BSTR);
  EXPECT_EQ(nativeTypeFromName("DOUBLE"), VT_R8);
  EXPECT_EQ(nativeTypeFromName("INT"), VT_I4);
  EXPECT_EQ(nativeTypeFromName("float"), VT_BSTR);
  EXPECT_EQ(nativeTypeFromName(""), VT_BSTR);
}

}  // namespace
