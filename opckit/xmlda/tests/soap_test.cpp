// SOAP exchanges with the OPC XML-DA service over real HTTP on loopback:
// every operation, with the result codes, values and qualities it answers.
#include <future>
#include <thread>

#include "opckit/xmlda/tests/raw_http.h"
#include "opckit/xmlda/tests/xmlda_fixture.h"
#include "opckit/xmlda/xml_writer.h"
#include "opckit/xmlda/xsd.h"
#include "platform/clock.h"

namespace xmldatest {
namespace {

// Every request built by read, write, subscribe and refresh carries these options. Without
// ReturnItemName the ItemName attributes the tests compare would come back empty, as the item
// without that option in ReadReplyBaseEchoesTheClientHandle shows.
const std::string kOptions = "<Options ReturnItemName=\"true\" ReturnErrorText=\"true\"/>";

// What one returned item must show ("-" for "absent").
struct ItemExpect {
  // Compared with the item's ItemName attribute. It is empty for an item sent without a name, so
  // the reply names it with an empty string too.
  std::string itemName;
  // Empty means the item must carry no ResultID. Any row with a non-empty one also makes
  // AnswersEachItem require at least one top-level Errors element in the reply.
  std::string resultId;
  std::string value;    // Value text; "-" when no Value element, "nil" for an empty xsi:nil one
  std::string type;     // xsd type of the Value
  std::string quality;  // QualityField; "" for good
};

// One row of the item table. Its name is printed by PrintTo and also becomes the test's name
// through the lambda closing INSTANTIATE_TEST_SUITE_P, so it must stay a valid test name (letters,
// digits, underscores) and be unique among the rows.
struct Exchange {
  const char* name;
  std::string request;
  std::vector<ItemExpect> items;
};

// Lets gtest print a failing row by its name instead of dumping the bytes of the struct.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

// Joins the running-service fixture with one Exchange row per test instance, reached through
// GetParam().
class ItemExchange : public XmlDaTest, public ::testing::WithParamInterface<Exchange> {};

// Items are matched by position, not by name. The reply must list them in the order they were
// asked for, with exactly as many as the row expects.
TEST_P(ItemExchange, AnswersEachItem) {
  Reply reply = call(GetParam().request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto items = children(child(reply.response(), "RItemList"), "Items");
  // An ASSERT, so a wrong count ends the test before the loop indexes past either vector.
  ASSERT_EQ(items.size(), GetParam().items.size()) << reply.body;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemExpect& want = GetParam().items[i];
    // Labels every failure in this pass with the expected name. Rows that repeat a name, such as
    // Dev.Temp in ReadRequestedTypes, are still told apart by gtest's own failure text.
    SCOPED_TRACE(want.itemName);
    EXPECT_EQ(attr(items[i], "ItemName"), want.itemName);
    EXPECT_EQ(attr(items[i], "ResultID"), want.resultId);
    const auto* value = child(items[i], "Value");
    // "-" means the reply must leave out the Value element entirely, as for an unknown item or a
    // bad quality.
    if (want.value == "-") {
      EXPECT_EQ(value, nullptr) << reply.body;
    } else if (want.value == "nil") {
      // "nil" requires a Value element that is present but empty: xsi:nil set, no text and no
      // xsi:type.
      ASSERT_NE(value, nullptr) << reply.body;
      EXPECT_TRUE(value->xsiNil());
      EXPECT_TRUE(value->text.empty() && value->xsiType().empty()) << reply.body;
    } else {
      ASSERT_NE(value, nullptr) << reply.body;
      EXPECT_EQ(value->text, want.value);
      // The expected string is the namespace URI, a bar, then the local name, so "xsd:double" in
      // the reply must resolve to the XML Schema namespace.
      EXPECT_EQ(value->xsiType(), "http://www.w3.org/2001/XMLSchema|" + want.type);
    }
    // A good quality is expected to show no QualityField at all, read here as an empty string.
    // "bad" and "badDeviceFailure" are compared literally.
    EXPECT_EQ(attr(child(items[i], "Quality"), "QualityField"), want.quality);
  }
  // Only rows that expect some ResultID check for Errors. Rows without one do not check that
  // Errors is absent.
  if (std::any_of(GetParam().items.begin(), GetParam().items.end(), [](auto& e) { return !e.resultId.empty(); })) {
    EXPECT_FALSE(children(reply.response(), "Errors").empty());
  }
}

// Builds only the operation element, not a SOAP envelope. With no listAttrs the tag becomes
// "<ItemList >", and the extra space is still well-formed XML.
std::string read(const std::string& items, const std::string& listAttrs = "") {
  return "<Read xmlns=\"" + kNs + "\">" + kOptions + "<ItemList " + listAttrs + ">" + items + "</ItemList></Read>";
}
// With returnValues false the request asks for no values back, so items come back without a Value
// element (see WriteWithoutReturnedValues).
std::string write(const std::string& items, bool returnValues = true) {
  return "<Write xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"" + (returnValues ? "true" : "false") + "\">" +
         kOptions + "<ItemList>" + items + "</ItemList></Write>";
}
// The trailing space before "/>" stays even when `more` is empty; XML allows it.
std::string item(const std::string& name, const std::string& more = "") {
  return "<Items ItemName=\"" + name + "\" " + more + "/>";
}
// The text goes in unescaped, so a caller must write entities itself, as WrittenValuesAreReadBack
// does with "&amp;".
std::string value(const std::string& name, const std::string& type, const std::string& text) {
  return "<Items ItemName=\"" + name + "\"><Value xsi:type=\"xsd:" + type + "\">" + text + "</Value></Items>";
}

// Each row runs as Table/ItemExchange.AnswersEachItem/<name>. In ReadRequestedTypes, 21.5 asked
// for as xsd:int is expected as "22" (rounded, not cut to 21), "scale" cannot become a double, and
// QName is refused as a type. In ReadListPathAndTypeEachItem an item's own empty ItemPath
// overrides the list's "X", while items without one inherit "X" and fail. In WriteErrors, the nil
// Value and the text "not-a-number" both give E_BADTYPE, and a written bad quality gives
// E_NOTSUPPORTED.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemExchange,
    ::testing::Values(
        Exchange{"ReadTypes",
                 read(item("Dev.Temp") + item("Dev.Count") + item("Dev.Name") + item("Dev.Flag")),
                 {{"Dev.Temp", "", "21.5", "double", ""},
                  {"Dev.Count", "", "42", "int", ""},
                  {"Dev.Name", "", "scale", "string", ""},
                  {"Dev.Flag", "", "true", "boolean", ""}}},
        Exchange{"ReadErrors",
                 read(item("Dev.Nope") + item("Dev.Secret") + "<Items/>" + item("Dev.Temp", "ItemPath=\"X\"")),
                 {{"Dev.Nope", "E_UNKNOWNITEMNAME", "-", "", "bad"},
                  {"Dev.Secret", "E_WRITEONLY", "nil", "", "bad"},
                  {"", "E_INVALIDITEMNAME", "-", "", "bad"},
                  {"Dev.Temp", "E_UNKNOWNITEMPATH", "-", "", "bad"}}},
        Exchange{"ReadBadQualityHasNoValue", read(item("Dev.Broken")), {{"Dev.Broken", "", "-", "", "badDeviceFailure"}}},
        Exchange{"ReadRequestedTypes",
                 read(item("Dev.Temp", "ReqType=\"xsd:string\"") + item("Dev.Temp", "ReqType=\"xsd:int\"") +
                      item("Dev.Name", "ReqType=\"xsd:double\"") + item("Dev.Temp", "ReqType=\"xsd:QName\"")),
                 {{"Dev.Temp", "", "21.5", "string", ""},
                  {"Dev.Temp", "", "22", "int", ""},
                  {"Dev.Name", "E_BADTYPE", "-", "", "bad"},
                  {"Dev.Temp", "E_BADTYPE", "-", "", "bad"}}},
        Exchange{"ReadListReqType", read(item("Dev.Count"), "ReqType=\"xsd:double\""),
                 {{"Dev.Count", "", "42", "double", ""}}},
        // The list's ItemPath and ReqType hold for each item that has none of its own.
        Exchange{"ReadListPathAndTypeEachItem",
                 read(item("Dev.Count") + item("Dev.Count", "ReqType=\"xsd:string\" ItemPath=\"\"") +
                          item("Dev.Temp"),
                      "ReqType=\"xsd:double\" ItemPath=\"X\""),
                 {{"Dev.Count", "E_UNKNOWNITEMPATH", "-", "", "bad"},
                  {"Dev.Count", "", "42", "string", ""},
                  {"Dev.Temp", "E_UNKNOWNITEMPATH", "-", "", "bad"}}},
        Exchange{"WriteAndReadBack",
                 write(value("Dev.Temp", "double", "1.25") + value("Dev.Name", "string", "new") +
                       value("Dev.Flag", "string", "false")),
                 {{"Dev.Temp", "", "1.25", "double", ""},
                  {"Dev.Name", "", "new", "string", ""},
                  {"Dev.Flag", "", "false", "string", ""}}},
        // The value read back has the type that was written.
        Exchange{"WriteIntToDouble", write(value("Dev.Temp", "int", "3")), {{"Dev.Temp", "", "3", "int", ""}}},
        Exchange{"WriteErrors",
                 write(value("Dev.Count", "int", "1") + value("Dev.Temp", "string", "abc") +
                       value("Dev.Nope", "int", "1") + value("Dev.Temp", "double", "not-a-number") +
                       "<Items ItemName=\"Dev.Temp\"><Value xsi:nil=\"true\"/></Items>" +
                       "<Items ItemName=\"Dev.Temp\"><Value xsi:type=\"xsd:double\">1</Value><Quality "
                       "QualityField=\"bad\"/></Items>"),
                 {{"Dev.Count", "E_READONLY", "-", "", "bad"},
                  {"Dev.Temp", "E_BADTYPE", "-", "", "bad"},
                  {"Dev.Nope", "E_UNKNOWNITEMNAME", "-", "", "bad"},
                  {"Dev.Temp", "E_BADTYPE", "-", "", "bad"},
                  {"Dev.Temp", "E_BADTYPE", "-", "", "bad"},
                  {"Dev.Temp", "E_NOTSUPPORTED", "-", "", "bad"}}},
        Exchange{"WriteWithoutReturnedValues", write(value("Dev.Temp", "double", "2"), false),
                 {{"Dev.Temp", "", "-", "", ""}}},
        // A write-only item takes the value but never gives it back: its
        // Value is empty and nil.
        Exchange{"WriteWriteOnlyReturnsNoValue", write(value("Dev.Secret", "int", "5")),
                 {{"Dev.Secret", "E_WRITEONLY", "nil", "", "bad"}}},
        Exchange{"WriteWriteOnlyWithoutReturnedValues", write(value("Dev.Secret", "int", "5"), false),
                 {{"Dev.Secret", "", "-", "", ""}}}),
    [](const auto& param) { return std::string(param.param.name); });

// The request carries "&amp;", which the service must decode to a single "&" when it stores the
// value. The reply is parsed again before the compare, so the expected text is the plain "fresh &
// new".
TEST_F(XmlDaTest, WrittenValuesAreReadBack) {
  // Written without returned values, so only the separate Read that follows can show that the
  // value was kept.
  ASSERT_EQ(call(write(value("Dev.Name", "string", "fresh &amp; new"), false)).status, 200);
  Reply reply = call(read(item("Dev.Name")));
  auto items = children(child(reply.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(child(items[0], "Value")->text, "fresh & new");
}

TEST_F(XmlDaTest, ReadReplyBaseEchoesTheClientHandle) {
  // Items, options and the request handle are set by hand here instead of through read(), so
  // ReturnItemName is absent. The locale "de-AT" is asked for although the service answers only
  // "en".
  Reply reply = call("<Read xmlns=\"" + kNs +
                     "\"><Options ClientRequestHandle=\"h-17\" LocaleID=\"de-AT\" ReturnItemTime=\"true\"/>"
                     "<ItemList><Items ItemName=\"Dev.Temp\" ClientItemHandle=\"c1\"/>"
                     // A handle with references: a copy, not a view of the request, still there
                     // when the reply is written after the request's tree was dropped.
                     "<Items ItemName=\"Dev.Temp\" ClientItemHandle=\"c&amp;2&#9;&lt;\"/></ItemList></Read>");
  ASSERT_EQ(reply.status, 200);
  const auto* base = child(reply.response(), "ReadResult");
  EXPECT_EQ(attr(base, "ClientRequestHandle"), "h-17");
  // The locale asked for is replaced by the only one GetStatusDescribesTheServer lists as
  // supported.
  EXPECT_EQ(attr(base, "RevisedLocaleID"), "en");
  EXPECT_EQ(attr(base, "ServerState"), "running");
  EXPECT_TRUE(xmlda::parseDateTime(attr(base, "RcvTime")).has_value());
  auto items = children(child(reply.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(attr(items[0], "ClientItemHandle"), "c1");
  EXPECT_EQ(attr(items[0], "ItemName"), "");  // not asked for
  EXPECT_TRUE(xmlda::parseDateTime(attr(items[0], "Timestamp")).has_value());
  // The three references in the handle ("&amp;", "&#9;", "&lt;") decode to "&", a tab and "<". The
  // parsed reply must hold exactly those characters.
  EXPECT_EQ(attr(items[1], "ClientItemHandle"), "c&2\t<");
  // The raw reply must write the handle back with the tab as "&#9;". A literal tab inside an
  // attribute would be read back as a space by any XML parser, under the standard's rule for
  // attribute values.
  EXPECT_NE(reply.body.find("ClientItemHandle=\"c&amp;2&#9;&lt;\""), std::string::npos) << reply.body;
}

TEST_F(XmlDaTest, MaxAgeAnswersFromTheCacheOtherwiseTheDeviceIsAsked) {
  // Device reads now stay pending until completeHeld, so the test can see whether the device was
  // asked at all.
  app.autoComplete = false;
  entry.getNameSpaceRoot()->findTag("Dev.Queued")->getCache()->set(SOCmnVariant(std::int32_t{8}), OPC_QUALITY_GOOD);
  // The cached 8 was just set and is well within a MaxAge of 60000 ms. So the answer must come
  // from the cache, with requestsSeen staying at 0.
  Reply cached = call(read(item("Dev.Queued", "MaxAge=\"60000\"")));
  auto items = children(child(cached.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(child(items[0], "Value")->text, "8");
  EXPECT_EQ(app.requestsSeen.load(), 0);

  app.deviceValue = 9;
  // Without MaxAge the read goes to the device and call blocks until that device request is
  // completed, so it runs on another thread while this one completes it.
  auto device = std::async(std::launch::async, [&] { return call(read(item("Dev.Queued"))); });
  // Completing before the read has reached the device could leave the read pending, so the test
  // first waits until one request is held.
  ASSERT_TRUE(app.waitHeld(1));
  app.completeHeld();
  Reply answered = device.get();
  items = children(child(answered.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(child(items[0], "Value")->text, "9");
}

// Formats now plus `d` as the dateTime text that the RequestDeadline and HoldTime attributes take.
std::string deadlineIn(std::chrono::milliseconds d) {
  return xmlda::formatDateTime(std::chrono::system_clock::now() + d);
}

TEST_F(XmlDaTest, RequestDeadlineTimesOutItemsOrTheWholeRequest) {
  app.autoComplete = false;
  // The deadline is 1.5 s away. The held Dev.Queued is never completed in that time and must come
  // back as E_TIMEDOUT, while Dev.Temp is answered at once with no ResultID.
  Reply late = call("<Read xmlns=\"" + kNs + "\"><Options ReturnItemName=\"true\" RequestDeadline=\"" +
                    deadlineIn(std::chrono::milliseconds(1500)) + "\"/><ItemList>" + item("Dev.Queued") +
                    item("Dev.Temp") + "</ItemList></Read>");
  ASSERT_EQ(late.status, 200) << late.body;
  auto items = children(child(late.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(attr(items[0], "ResultID"), "E_TIMEDOUT");
  EXPECT_EQ(attr(items[1], "ResultID"), "");
  // A deadline already past fails the whole request with a q0:E_TIMEDOUT fault instead of timing
  // out its items one by one.
  Reply past = call("<Read xmlns=\"" + kNs + "\"><Options RequestDeadline=\"2001-01-01T00:00:00Z\"/><ItemList>" +
                    item("Dev.Temp") + "</ItemList></Read>");
  EXPECT_EQ(past.status, 500);
  EXPECT_EQ(past.faultCode(), "q0:E_TIMEDOUT");
  // Completes the Dev.Queued request that is still held from the first read.
  app.completeHeld();
}

TEST_F(XmlDaTest, RequestDeadlineNeverOutlastsTheServerTimeOut) {
  // With 500 as the first value, a deadline one hour away must still end in an item timeout, so
  // the test expects E_TIMEDOUT well before its hour.
  entry.setTimeouts(500, 0, 180000);
  app.autoComplete = false;
  Reply reply = call("<Read xmlns=\"" + kNs + "\"><Options RequestDeadline=\"" +
                     deadlineIn(std::chrono::hours(1)) + "\"/><ItemList>" + item("Dev.Queued") + "</ItemList></Read>");
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto items = children(child(reply.response(), "RItemList"), "Items");
  EXPECT_EQ(items.size(), 1u);
  // Guards the index so that a reply missing its item fails the count check only.
  if (!items.empty()) {
    EXPECT_EQ(attr(items[0], "ResultID"), "E_TIMEDOUT");
  }
  app.completeHeld();
}

TEST_F(XmlDaTest, RequestsWithoutItemsFail) {
  // An ItemList with no Items is a fault of the whole request, not an empty answer.
  Reply reply = call("<Read xmlns=\"" + kNs + "\"><ItemList/></Read>");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.faultCode(), "q0:E_FAIL");
}

// The items of a Read, Write or Subscribe are the Items of its first
// ItemList; a request fails on the first item it cannot read, after what
// fails the request as a whole.
TEST_F(XmlDaTest, RequestsServeTheItemsOfTheirFirstList) {
  struct Case {
    const char* name;
    std::string request;
    std::string fault;   // "" when answered
    std::size_t answered;  // items in the reply
  };
  const std::string temp = "<Items ItemName=\"Dev.Temp\"/>";
  const std::string read = "<Read xmlns=\"" + kNs + "\">";
  // "a bad deadline before a bad item" expects E_TIMEDOUT, not E_FAIL, so the deadline is judged
  // before any item is read. "a bad written value" expects the odd Timestamp to cost no fault,
  // with its one item still answered.
  const Case cases[] = {
      {"two lists", read + "<ItemList>" + temp + temp + "</ItemList><ItemList>" + temp + "</ItemList></Read>", "", 2},
      {"items of another namespace",
       read + "<ItemList>" + temp + "<x:Items xmlns:x=\"urn:x\" ItemName=\"Dev.Temp\"/></ItemList></Read>", "", 1},
      {"items outside the list", read + "<Options>" + temp + "</Options><ItemList>" + temp + "</ItemList></Read>", "", 1},
      {"no list", read + "</Read>", "q0:E_FAIL", 0},
      {"a bad item", read + "<ItemList>" + temp + "<Items ItemName=\"Dev.Temp\" MaxAge=\"x\"/></ItemList></Read>",
       "q0:E_FAIL", 0},
      {"a bad deadline before a bad item",
       read + "<Options RequestDeadline=\"2000-01-01T00:00:00Z\"/><ItemList><Items MaxAge=\"x\"/></ItemList></Read>",
       "q0:E_TIMEDOUT", 0},
      {"a bad written value",
       "<Write xmlns=\"" + kNs + "\"><ItemList><Items ItemName=\"Dev.Temp\" Timestamp=\"1\"><Value "
       "xsi:type=\"xsd:double\">2</Value></Items></ItemList></Write>",
       "", 1},
      {"a subscription with a bad rate",
       "<Subscribe xmlns=\"" + kNs + "\"><ItemList RequestedSamplingRate=\"fast\">" + temp + "</ItemList></Subscribe>",
       "q0:E_FAIL", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = call(c.request);
    EXPECT_EQ(reply.faultCode(), c.fault) << reply.body;
    if (!c.fault.empty()) continue;
    // A faulted reply may have no response element, so its lookup is guarded before the list is
    // taken from it.
    const auto* list = reply.response() ? reply.response()->child(kNs, "RItemList") : nullptr;
    ASSERT_NE(list, nullptr) << reply.body;
    EXPECT_EQ(list->childrenNamed(kNs, "Items").size(), c.answered);
  }
}

TEST_F(XmlDaTest, GetStatusDescribesTheServer) {
  // The handle here is an attribute of GetStatus itself, not of an Options element, and must come
  // back on GetStatusResult.
  Reply reply = call("<GetStatus xmlns=\"" + kNs + "\" ClientRequestHandle=\"s\"/>");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(attr(child(reply.response(), "GetStatusResult"), "ClientRequestHandle"), "s");
  const auto* status = child(reply.response(), "Status");
  EXPECT_EQ(attr(status, "ProductVersion"), "1.5.1.485");
  EXPECT_TRUE(xmlda::parseDateTime(attr(status, "StartTime")).has_value());
  EXPECT_EQ(child(status, "VendorInfo")->text, "Test vendor");
  EXPECT_EQ(child(status, "SupportedInterfaceVersions")->text, "XML_DA_Version_1_0");
  EXPECT_EQ(child(status, "SupportedLocaleIDs")->text, "en");
}

// Keeps the reply's order, because the browse tests compare whole ordered lists of names.
std::vector<std::string> elementNames(const Reply& reply) {
  std::vector<std::string> names;
  for (const auto* e : children(reply.response(), "Elements")) names.push_back(attr(e, "Name"));
  return names;
}

TEST_F(XmlDaTest, BrowseWithFiltersAndProperties) {
  Reply top = call("<Browse xmlns=\"" + kNs + "\"/>");
  ASSERT_EQ(top.status, 200) << top.body;
  // The top level is expected in exactly this order. Empty is a branch with no children, so it
  // reports HasChildren false.
  EXPECT_EQ(elementNames(top), (std::vector<std::string>{"Dev", "Bulk", "Empty"}));
  auto elements = children(top.response(), "Elements");
  EXPECT_EQ(attr(elements[0], "IsItem"), "false");
  EXPECT_EQ(attr(elements[0], "HasChildren"), "true");
  EXPECT_EQ(attr(elements[2], "HasChildren"), "false");
  EXPECT_EQ(attr(top.response(), "MoreElements"), "false");

  // BrowseFilter "item" keeps only leaves, and "[FT]*" keeps names starting with F or T, giving
  // Temp and Flag. Of the four property names, "bogus" is unknown, "x:accessRights" is in another
  // namespace (its surrounding spaces ignored), and "d:dataType" is the XML-DA namespace under a
  // prefix, so only that one is accepted.
  Reply filtered = call("<Browse xmlns=\"" + kNs +
                        "\" ItemName=\"Dev\" BrowseFilter=\"item\" ElementNameFilter=\"[FT]*\" "
                        "ReturnPropertyValues=\"true\"><PropertyNames>accessRights</PropertyNames>"
                        "<PropertyNames>bogus</PropertyNames>"
                        "<PropertyNames xmlns:x=\"urn:x\"> x:accessRights </PropertyNames>"
                        "<PropertyNames xmlns:d=\"" + kNs + "\">d:dataType</PropertyNames></Browse>");
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(elementNames(filtered), (std::vector<std::string>{"Temp", "Flag"}));
  auto temp = children(filtered.response(), "Elements")[0];
  EXPECT_EQ(attr(temp, "ItemName"), "Dev.Temp");
  auto properties = children(temp, "Properties");
  ASSERT_EQ(properties.size(), 4u);
  EXPECT_EQ(attr(properties[0], "Name"), "accessRights");
  EXPECT_EQ(child(properties[0], "Value")->text, "readWritable");
  EXPECT_EQ(attr(properties[1], "ResultID"), "E_INVALIDPID");
  // The name is reported by its local part even when refused, so the namespace alone is what makes
  // it invalid.
  EXPECT_EQ(attr(properties[2], "Name"), "accessRights") << "a name of another namespace";
  EXPECT_EQ(attr(properties[2], "ResultID"), "E_INVALIDPID");
  EXPECT_EQ(attr(properties[3], "Name"), "dataType") << "the XML-DA namespace under a prefix";
  EXPECT_EQ(attr(properties[3], "ResultID"), "");
}

TEST_F(XmlDaTest, BrowseContinuesWhereItStopped) {
  // Bulk holds 50 items. At 20 per page the loop should take three calls (20, 20, 10) and end when
  // no continuation point comes back. The cap of five pages stops a point that never runs out.
  std::string request = "<Browse xmlns=\"" + kNs + "\" ItemName=\"Bulk\" MaxElementsReturned=\"20\"";
  std::vector<std::string> all;
  std::string point;
  for (int page = 0; page < 5; ++page) {
    Reply reply = call(request + (point.empty() ? "" : " ContinuationPoint=\"" + point + "\"") + "/>");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto names = elementNames(reply);
    EXPECT_LE(names.size(), 20u);
    all.insert(all.end(), names.begin(), names.end());
    point = attr(reply.response(), "ContinuationPoint");
    // MoreElements must agree with the continuation point: "true" exactly when one is given.
    EXPECT_EQ(attr(reply.response(), "MoreElements"), point.empty() ? "false" : "true");
    if (point.empty()) break;
  }
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "Item00");
  EXPECT_EQ(all.back(), "Item49");

  Reply first = call(request + "/>");
  std::string cp = attr(first.response(), "ContinuationPoint");
  // A point taken from a browse without a filter is refused once a BrowseFilter is added, so a
  // point is only valid for the request that produced it.
  Reply otherFilter =
      call("<Browse xmlns=\"" + kNs + "\" ItemName=\"Bulk\" MaxElementsReturned=\"20\" BrowseFilter=\"item\" "
           "ContinuationPoint=\"" + cp + "\"/>");
  EXPECT_EQ(otherFilter.faultCode(), "q0:E_INVALIDCONTINUATIONPOINT");
  Reply garbage = call(request + " ContinuationPoint=\"garbage\"/>");
  EXPECT_EQ(garbage.faultCode(), "q0:E_INVALIDCONTINUATIONPOINT");
}

TEST_F(XmlDaTest, BrowseFaults) {
  // Each line gives its own fault code. "leaves" is not a filter value the service knows, and
  // "[ab" is a pattern with an unclosed bracket.
  EXPECT_EQ(call("<Browse xmlns=\"" + kNs + "\" ItemName=\"Nowhere\"/>").faultCode(), "q0:E_UNKNOWNITEMNAME");
  EXPECT_EQ(call("<Browse xmlns=\"" + kNs + "\" BrowseFilter=\"leaves\"/>").faultCode(), "q0:E_INVALIDFILTER");
  EXPECT_EQ(call("<Browse xmlns=\"" + kNs + "\" ElementNameFilter=\"[ab\"/>").faultCode(), "q0:E_INVALIDFILTER");
  // The C++ literal becomes the ItemPath \\node, a path that names another node.
  EXPECT_EQ(call("<Browse xmlns=\"" + kNs + "\" ItemPath=\"\\\\node\"/>").faultCode(), "q0:E_UNKNOWNITEMPATH");
  // Browsing a leaf is not a fault: it succeeds with no elements.
  Reply leaf = call("<Browse xmlns=\"" + kNs + "\" ItemName=\"Dev.Temp\"/>");
  EXPECT_EQ(leaf.status, 200);
  EXPECT_TRUE(elementNames(leaf).empty());
}

TEST_F(XmlDaTest, GetPropertiesOfItems) {
  Reply reply = call("<GetProperties xmlns=\"" + kNs +
                     "\" ReturnPropertyValues=\"true\" ReturnErrorText=\"true\"><ItemIDs ItemName=\"Dev.Temp\"/>"
                     "<ItemIDs ItemName=\"Dev.Nope\"/><PropertyNames>dataType</PropertyNames>"
                     "<PropertyNames>value</PropertyNames><PropertyNames>quality</PropertyNames></GetProperties>");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto lists = children(reply.response(), "PropertyLists");
  ASSERT_EQ(lists.size(), 2u);
  auto properties = children(lists[0], "Properties");
  ASSERT_EQ(properties.size(), 3u);
  // The dataType property's value is itself a prefixed type name, given as text.
  EXPECT_EQ(child(properties[0], "Value")->text, "xsd:double");
  EXPECT_EQ(child(properties[1], "Value")->text, "21.5");
  // The quality's type is a prefixed name, its prefix declared once on the
  // response; the type is the Value's first attribute.
  EXPECT_EQ(child(properties[2], "Value")->xsiType(), kNs + "|OPCQuality");
  // The opc prefix must be declared on the response element, next to its default namespace, so
  // each nested Value can use it.
  EXPECT_NE(reply.body.find("<GetPropertiesResponse xmlns=\"" + kNs + "\" xmlns:opc=\"" + kNs + "\""), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("<Value xsi:type=\"opc:OPCQuality\""), std::string::npos) << reply.body;
  // The first and last places of "xmlns:opc" coincide, so together with the find above the
  // declaration appears exactly once in the body.
  EXPECT_EQ(reply.body.find("xmlns:opc"), reply.body.rfind("xmlns:opc")) << reply.body;
  EXPECT_EQ(attr(lists[1], "ResultID"), "E_UNKNOWNITEMNAME");
  EXPECT_FALSE(children(reply.response(), "Errors").empty());
  Reply all = call("<GetProperties xmlns=\"" + kNs + "\" ReturnAllProperties=\"true\"><ItemIDs ItemName=\"Dev.Name\"/></GetProperties>");
  // ReturnAllProperties gives seven properties for Dev.Name. The ItemPath case below expects the
  // same seven.
  EXPECT_EQ(children(children(all.response(), "PropertyLists")[0], "Properties").size(), 7u);
  // The request's ItemPath holds for each item id that has none of its own.
  Reply paths = call("<GetProperties xmlns=\"" + kNs + "\" ItemPath=\"X\"><ItemIDs ItemName=\"Dev.Name\"/>"
                     "<ItemIDs ItemName=\"Dev.Name\" ItemPath=\"\"/></GetProperties>");
  // The first ItemIDs has no ItemPath of its own, inherits "X", echoes it and fails. The second
  // sets an empty path and is answered in full.
  auto pathLists = children(paths.response(), "PropertyLists");
  ASSERT_EQ(pathLists.size(), 2u) << paths.body;
  EXPECT_EQ(attr(pathLists[0], "ItemPath"), "X");
  EXPECT_EQ(attr(pathLists[0], "ResultID"), "E_UNKNOWNITEMPATH");
  EXPECT_EQ(attr(pathLists[1], "ResultID"), "");
  EXPECT_EQ(children(pathLists[1], "Properties").size(), 7u);
}

// A reply may be at most twice its request (and always 256 KiB): a small
// request of many properties is answered, a large one within its bound
// goes out while it is written, one that would multiply past it is refused
// with a fault that says so (found before any of its reply goes out).
TEST_F(XmlDaTest, GetPropertiesRepliesAreBoundedByTheirRequest) {
  // Each id asks for every property of Dev.Temp with its value, so the reply grows much faster
  // than the request.
  auto request = [](int ids) {
    std::string all;
    for (int i = 0; i < ids; ++i) all += "<ItemIDs ItemName=\"Dev.Temp\"/>";
    return "<GetProperties xmlns=\"" + kNs + "\" ReturnAllProperties=\"true\" ReturnPropertyValues=\"true\">" + all +
           "</GetProperties>";
  };
  Reply small = call(request(100));
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 500);
  EXPECT_EQ(children(small.response(), "PropertyLists").size(), 100u);
  std::string unknown;
  // About 236 bytes per id, so roughly 470 KB of request, allowing a reply of about 940 KB. Each
  // unknown name is answered with little more than its name and a result, which stays within that
  // bound but is large enough to go out in chunks.
  for (int i = 0; i < 2000; ++i) unknown += "<ItemIDs ItemName=\"Dev.Unknown" + std::to_string(i) + std::string(200, 'u') + "\"/>";
  httplib::Client client("127.0.0.1", port);
  // Posted with httplib directly, not through call, so the test can read the Transfer-Encoding
  // header.
  auto streamed = client.Post("/" + kPath, {{"SOAPAction", "\"\""}},
                              envelope("<GetProperties xmlns=\"" + kNs + "\">" + unknown + "</GetProperties>"), "text/xml");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Transfer-Encoding"), "chunked");
  // The Reply is built by hand so response() can be used on the streamed body after parsing it.
  Reply lists{200, streamed->body, {}};
  std::string error;
  lists.doc = xmlda::parseXml(lists.body, error);
  ASSERT_NE(lists.response(), nullptr) << error;
  auto answered = children(lists.response(), "PropertyLists");
  ASSERT_EQ(answered.size(), 2000u);
  EXPECT_EQ(attr(answered.back(), "ItemName"), "Dev.Unknown1999" + std::string(200, 'u'));
  // 20000 ids of 30 bytes make about 600 KB of request. All properties with values for each id
  // multiply far past twice that, so the reply must be refused whole as a 500 fault.
  Reply large = call(request(20000));
  EXPECT_EQ(large.status, 500);
  EXPECT_EQ(large.faultCode(), "q0:E_OUTOFMEMORY") << large.body;
  EXPECT_NE(large.body.find("The reply would be larger than"), std::string::npos) << large.body;
}

// A reply of many pieces arrives whole over HTTP, every item in order: in
// chunks while it is written (compressed as it goes to a client that takes
// gzip), and whole with its length to an HTTP/1.0 client, which knows no
// chunks.
TEST_F(XmlDaTest, ALargeReplyArrivesWhole) {
  std::string items;
  for (int i = 0; i < 12000; ++i)
    items += "<Items ItemName=\"Dev.Temp\" ClientItemHandle=\"" + std::to_string(i) + std::string(60, 'c') + "\"/>";
  const std::string body = envelope("<Read xmlns=\"" + kNs + "\"><Options ReturnItemName=\"true\"/><ItemList MaxAge=\"100000\">" +
                                    items + "</ItemList></Read>");
  // The size check makes sure the reply really spans more than four XmlWriter pieces. The spot
  // checks take every 997th item plus the last, instead of all 12000.
  auto expectEveryItem = [](const std::string& text, const std::string& label) {
    ASSERT_GT(text.size(), 4 * xmlda::XmlWriter::kPiece) << label;
    Reply reply{200, text, {}};
    std::string error;
    reply.doc = xmlda::parseXml(reply.body, error);
    ASSERT_NE(reply.response(), nullptr) << label << " " << error;
    auto answered = children(child(reply.response(), "RItemList"), "Items");
    ASSERT_EQ(answered.size(), 12000u) << label;
    for (std::size_t i = 0; i < answered.size(); i += 997)
      EXPECT_EQ(attr(answered[i], "ClientItemHandle"), std::to_string(i) + std::string(60, 'c')) << label;
    EXPECT_EQ(attr(answered.back(), "ClientItemHandle"), "11999" + std::string(60, 'c')) << label;
  };
  // A new client for each coding. The identity run must carry no Content-Encoding; the gzip run
  // must be marked gzip, and both must be chunked.
  for (const char* coding : {"identity", "gzip"}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto res = client.Post("/" + kPath, {{"SOAPAction", "\"\""}, {"Accept-Encoding", coding}}, body, "text/xml");
    ASSERT_TRUE(res) << coding;
    ASSERT_EQ(res->status, 200) << coding << " " << res->body.substr(0, 500);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked") << coding;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), coding == std::string("gzip") ? "gzip" : "") << coding;
    expectEveryItem(res->body, coding);
  }
  // RawHttp is used because the request line has to say HTTP/1.0.
  RawHttp old(port);
  ASSERT_TRUE(old.send("POST /" + kPath + " HTTP/1.0\r\nSOAPAction: \"\"\r\nContent-Type: text/xml\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
  // The HTTP/1.0 reply is complete only once the server closes the connection, so the test reads
  // until the close rather than parsing a length first.
  ASSERT_TRUE(old.readUntilClosed(std::chrono::seconds(30)));
  std::size_t headEnd = old.received().find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string head = old.received().substr(0, headEnd);
  // The declared length must equal the bytes after the blank line: received size minus headEnd
  // minus the four bytes of CRLF CRLF.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(old.received().size() - headEnd - 4)), std::string::npos) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  expectEveryItem(old.received().substr(headEnd + 4), "HTTP/1.0");
}

// A reply that passes its bound once it has begun to go out cannot become a
// fault any more: it is broken off, so the client never takes the part it
// got for a whole reply. The service goes on.
TEST_F(XmlDaTest, AReplyPassingItsBoundWhileItGoesOutIsBrokenOff) {
  // Makes Dev.Name 4000 characters long, so each read of it adds about 4 KB to a reply.
  ASSERT_EQ(call(write(value("Dev.Name", "string", std::string(4000, 'n')))).status, 200);
  std::string often;
  // About 30 KB of request is bounded at 256 KiB, but 1000 copies of the 4 KB value make roughly 4
  // MB. Only part of the reply has gone out when it passes the bound.
  for (int i = 0; i < 1000; ++i) often += item("Dev.Name");
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto res = client.Post("/" + kPath, {{"SOAPAction", "\"\""}}, envelope(read(often)), "text/xml");
  // A transfer broken off mid-reply gives httplib no result at all. If one does come, its last 300
  // bytes are printed.
  EXPECT_FALSE(res) << (res ? res->body.substr(res->body.size() - 300) : "");
  EXPECT_EQ(call(read(item("Dev.Name"))).status, 200);
}

TEST_F(XmlDaTest, GetPropertiesNeverGivesTheValueOfAWriteOnlyItem) {
  Reply reply = call("<GetProperties xmlns=\"" + kNs +
                     "\" ReturnPropertyValues=\"true\" ReturnErrorText=\"true\"><ItemIDs ItemName=\"Dev.Secret\"/>"
                     "<PropertyNames>value</PropertyNames><PropertyNames>accessRights</PropertyNames></GetProperties>");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto lists = children(reply.response(), "PropertyLists");
  ASSERT_EQ(lists.size(), 1u);
  auto properties = children(lists[0], "Properties");
  ASSERT_EQ(properties.size(), 2u);
  EXPECT_EQ(attr(properties[0], "ResultID"), "E_WRITEONLY");
  EXPECT_EQ(child(properties[0], "Value"), nullptr) << reply.body;
  EXPECT_EQ(child(properties[1], "Value")->text, "writable");
  // The refused value is the only error, so exactly one Errors entry is expected, carrying its ID.
  ASSERT_EQ(children(reply.response(), "Errors").size(), 1u);
  EXPECT_EQ(attr(children(reply.response(), "Errors")[0], "ID"), "E_WRITEONLY");
}

// `attrs` goes on the Subscribe element, for ReturnValuesOnReply and SubscriptionPingRate; the
// list itself gets no attributes here.
std::string subscribe(const std::string& items, const std::string& attrs) {
  return "<Subscribe xmlns=\"" + kNs + "\" " + attrs + ">" + kOptions + "<ItemList>" + items + "</ItemList></Subscribe>";
}
std::string refresh(const std::string& handle, const std::string& attrs = "") {
  return "<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" " + attrs + ">" + kOptions + "<ServerSubHandles>" + handle +
         "</ServerSubHandles></SubscriptionPolledRefresh>";
}
// Gathers the Items of every RItemList in reply order, since a refresh can answer each
// subscription handle in a list of its own.
std::vector<const xmlda::XmlElement*> refreshedItems(const Reply& reply) {
  std::vector<const xmlda::XmlElement*> all;
  for (const auto* list : children(reply.response(), "RItemList"))
    for (const auto* i : children(list, "Items")) all.push_back(i);
  return all;
}

// Items refused as the request is read (of a path, without a name) and
// items the kit answers come back in the order they were asked for, each
// with its own name and client handle.
TEST_F(XmlDaTest, RefusedAndServedItemsKeepTheirPlacesNamesAndHandles) {
  // Builds seven items with the same inner content: a good one, one with path X, two without a
  // name, an unknown name, an empty name, and a good one with no handle. The vectors below give
  // the expected result for each position.
  auto items = [](const std::string& value) {
    auto one = [&](const std::string& attrs) { return "<Items " + attrs + ">" + value + "</Items>"; };
    return one("ItemName=\"Dev.Temp\" ClientItemHandle=\"a\"") + one("ItemName=\"Dev.Temp\" ItemPath=\"X\" ClientItemHandle=\"b\"") +
           one("ClientItemHandle=\"c\"") + one("") + one("ItemName=\"Dev.Nope\" ClientItemHandle=\"d\"") +
           one("ItemName=\"\" ClientItemHandle=\"e\"") + one("ItemName=\"Dev.Temp\"");
  };
  const std::string doubleValue = "<Value xsi:type=\"xsd:double\">21.5</Value>";
  struct Case {
    const char* operation;
    std::string request;
  };
  const Case cases[] = {
      {"Read", read(items(""))},
      {"Write", write(items(doubleValue))},
      {"Subscribe", subscribe(items(""), "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\"")},
  };
  // An empty ItemName is expected to be refused the same way as a missing one.
  const std::vector<std::string> names = {"Dev.Temp", "Dev.Temp", "", "", "Dev.Nope", "", "Dev.Temp"};
  const std::vector<std::string> handles = {"a", "b", "c", "", "d", "e", ""};
  const std::vector<std::string> results = {"", "E_UNKNOWNITEMPATH", "E_INVALIDITEMNAME", "E_INVALIDITEMNAME",
                                            "E_UNKNOWNITEMNAME", "E_INVALIDITEMNAME", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Reply reply = call(c.request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto answered = children(child(reply.response(), "RItemList"), "Items");
    ASSERT_EQ(answered.size(), names.size()) << reply.body;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Subscribe nests each item's result in an ItemValue child, while Read and Write put it on
      // the item itself.
      const auto* value = std::string(c.operation) == "Subscribe" ? child(answered[i], "ItemValue") : answered[i];
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(attr(value, "ItemName"), names[i]) << i;
      EXPECT_EQ(attr(value, "ClientItemHandle"), handles[i]) << i;
      EXPECT_EQ(attr(value, "ResultID"), results[i]) << i;
      if (results[i].empty()) {
        EXPECT_EQ(child(value, "Value")->text, "21.5") << i;
      }
    }
  }
}

TEST_F(XmlDaTest, SubscriptionReportsValuesThatChangeBetweenPolls) {
  Reply sub = call(subscribe(item("Dev.Temp", "ClientItemHandle=\"t\"") + item("Dev.Nope", "ClientItemHandle=\"n\""),
                             "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\""));
  ASSERT_EQ(sub.status, 200) << sub.body;
  std::string handle = attr(sub.response(), "ServerSubHandle");
  ASSERT_FALSE(handle.empty());
  auto initial = children(child(sub.response(), "RItemList"), "Items");
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(child(child(initial[0], "ItemValue"), "Value")->text, "21.5");
  EXPECT_EQ(attr(child(initial[1], "ItemValue"), "ResultID"), "E_UNKNOWNITEMNAME");

  // The first refresh is empty because the initial values already came back in the Subscribe
  // reply.
  EXPECT_TRUE(refreshedItems(call(refresh(handle))).empty());
  // Changing the cache is what gives the next refresh something to report.
  entry.getNameSpaceRoot()->findTag("Dev.Temp")->getCache()->setValue(SOCmnVariant(30.5));
  Reply changed = call(refresh(handle));
  auto items = refreshedItems(changed);
  ASSERT_EQ(items.size(), 1u) << changed.body;
  EXPECT_EQ(attr(items[0], "ClientItemHandle"), "t");
  EXPECT_EQ(child(items[0], "Value")->text, "30.5");
  EXPECT_EQ(attr(children(changed.response(), "RItemList")[0], "SubscriptionHandle"), handle);
  // Once reported, the change is not reported again. ReturnAllItems then brings the unchanged item
  // back, and only one, because the refused Dev.Nope is not part of the subscription.
  EXPECT_TRUE(refreshedItems(call(refresh(handle))).empty());
  EXPECT_EQ(refreshedItems(call(refresh(handle, "ReturnAllItems=\"true\""))).size(), 1u);

  Reply cancel = call("<SubscriptionCancel xmlns=\"" + kNs + "\" ServerSubHandle=\"" + handle +
                      "\" ClientRequestHandle=\"bye\"/>");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(attr(cancel.response(), "ClientRequestHandle"), "bye");
  // Polling a cancelled handle is not a fault: the handle comes back listed as invalid. Cancelling
  // it a second time is a fault.
  Reply gone = call(refresh(handle));
  ASSERT_EQ(gone.status, 200);
  auto invalid = children(gone.response(), "InvalidServerSubHandles");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]->text, handle);
  EXPECT_EQ(call("<SubscriptionCancel xmlns=\"" + kNs + "\" ServerSubHandle=\"" + handle + "\"/>").faultCode(),
            "q0:E_NOSUBSCRIPTION");
}

TEST_F(XmlDaTest, SubscribeReturnsAnEmptyNilValueAndNoTimeForAnItemWithoutOne) {
  std::string withTime = subscribe(item("Dev.Queued", "ClientItemHandle=\"q\""),
                                   "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\"");
  // Replaces the nine characters of "<Options " with the same text plus ReturnItemTime, so an item
  // time is asked for.
  withTime.replace(withTime.find("<Options "), 9, "<Options ReturnItemTime=\"true\" ");
  Reply sub = call(withTime);
  ASSERT_EQ(sub.status, 200) << sub.body;
  auto initial = children(child(sub.response(), "RItemList"), "Items");
  ASSERT_EQ(initial.size(), 1u) << sub.body;
  const auto* itemValue = child(initial[0], "ItemValue");
  const auto* value = child(itemValue, "Value");
  ASSERT_NE(value, nullptr) << sub.body;
  EXPECT_TRUE(value->xsiNil());
  EXPECT_EQ(value->text, "");
  // No Timestamp appears even though an item time was asked for, because the item has no value
  // yet.
  EXPECT_EQ(itemValue->attribute("Timestamp"), nullptr) << sub.body;
}

TEST_F(XmlDaTest, RefreshHoldsAndWaitsForAChange) {
  Reply sub = call(subscribe(item("Dev.Temp"), "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\""));
  std::string handle = attr(sub.response(), "ServerSubHandle");
  std::thread writer([&] {
    plat::sleep_ms(100);
    entry.getNameSpaceRoot()->findTag("Dev.Temp")->getCache()->setValue(SOCmnVariant(-4.0));
  });
  // HoldTime is now and WaitTime 20 s. The writer changes the value after 100 ms, so the refresh
  // is expected to return on that change well before the wait runs out.
  Reply reply = call(refresh(handle, "HoldTime=\"" + deadlineIn(std::chrono::milliseconds(0)) +
                                         "\" WaitTime=\"20000\""));
  writer.join();
  auto items = refreshedItems(reply);
  ASSERT_EQ(items.size(), 1u) << reply.body;
  EXPECT_EQ(child(items[0], "Value")->text, "-4");
  // A HoldTime two hours ahead is refused, and so is a WaitTime of 600001 ms.
  // StoppingTheEntryEndsAWaitingRefresh has 600000 accepted.
  EXPECT_EQ(call(refresh(handle, "HoldTime=\"" + deadlineIn(std::chrono::hours(2)) + "\"")).faultCode(),
            "q0:E_INVALIDHOLDTIME");
  EXPECT_EQ(call(refresh(handle, "HoldTime=\"" + deadlineIn(std::chrono::milliseconds(0)) + "\" WaitTime=\"600001\""))
                .faultCode(),
            "q0:E_INVALIDHOLDTIME");
}

TEST_F(XmlDaTest, BufferedSubscriptionReturnsEveryChange) {
  std::string request = subscribe(item("Dev.Temp"), "ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\"");
  // Swaps the ten characters of "<ItemList>" for a tag that turns buffering on.
  request.replace(request.find("<ItemList>"), 10, "<ItemList EnableBuffering=\"true\">");
  Reply buffered = call(request);
  std::string handle = attr(buffered.response(), "ServerSubHandle");
  auto cache = entry.getNameSpaceRoot()->findTag("Dev.Temp")->getCache();
  // Three changes come before a single poll. With buffering all three must come back in order, not
  // just the last.
  for (double v : {1.0, 2.0, 3.0}) cache->setValue(SOCmnVariant(v));
  Reply reply = call(refresh(handle));
  auto items = refreshedItems(reply);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(child(items[0], "Value")->text, "1");
  EXPECT_EQ(child(items[2], "Value")->text, "3");
}

TEST_F(XmlDaTest, UnpolledSubscriptionExpires) {
  // With a ping rate of 100 ms, the 600 ms sleep below leaves the subscription unpolled long
  // enough for the service to drop it. No values are asked for, so the reply has no items.
  Reply sub = call(subscribe(item("Dev.Temp"), "ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"100\""));
  std::string handle = attr(sub.response(), "ServerSubHandle");
  ASSERT_FALSE(handle.empty());
  EXPECT_TRUE(children(child(sub.response(), "RItemList"), "Items").empty());
  plat::sleep_ms(600);
  Reply reply = call(refresh(handle));
  ASSERT_EQ(children(reply.response(), "InvalidServerSubHandles").size(), 1u) << reply.body;
}

TEST_F(XmlDaTest, SubscriptionOfOnlyInvalidItemsHasNoHandle) {
  Reply sub = call(subscribe(item("Dev.Nope"), "ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"1000\""));
  ASSERT_EQ(sub.status, 200) << sub.body;
  // A subscription whose every item is refused gets no handle, but it is still answered with 200
  // and reports each refused item.
  EXPECT_EQ(attr(sub.response(), "ServerSubHandle"), "");
  auto items = children(child(sub.response(), "RItemList"), "Items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(attr(child(items[0], "ItemValue"), "ResultID"), "E_UNKNOWNITEMNAME");
}

}  // namespace
}  // namespace xmldatest

namespace xmldatest {
namespace {

TEST_F(XmlDaTest, StoppingTheEntryEndsAWaitingRefresh) {
  Reply sub = call("<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"60000\">"
                   "<ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Subscribe>");
  std::string handle = attr(sub.response(), "ServerSubHandle");
  ASSERT_FALSE(handle.empty());
  // Run on another thread because the refresh may wait up to 600 s for a change that never comes.
  auto waiting = std::async(std::launch::async, [&] {
    return call("<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" HoldTime=\"" +
                xmlda::formatDateTime(std::chrono::system_clock::now()) +
                "\" WaitTime=\"600000\"><ServerSubHandles>" + handle + "</ServerSubHandles></SubscriptionPolledRefresh>");
  });
  plat::sleep_ms(1000);  // the refresh is waiting by then
  entry.stop();          // returns only when every request has been answered
  // Twenty seconds bounds the test if stopping fails to end the wait.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 200);
  // On a running service this WaitTime gets a 500 fault (see RefreshHoldsAndWaitsForAChange).
  // Status 0 shows there was no HTTP answer at all.
  EXPECT_EQ(call("<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" WaitTime=\"600001\" HoldTime=\"" +
                 xmlda::formatDateTime(std::chrono::system_clock::now()) + "\"><ServerSubHandles>" + handle +
                 "</ServerSubHandles></SubscriptionPolledRefresh>")
                .status,
            0);  // the service is stopped
}

}  // namespace
}  // namespace xmldatest
