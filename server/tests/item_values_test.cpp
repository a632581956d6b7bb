// Item values from balance replies: the split of a reply, the status bytes,
// error codes, the rule of every kind of item with its quality and the
// DisplayNode field it leaves, and the shipped "typecfg.xml" against the
// rules.
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/display_tag.h"
#include "server/item_tag.h"
#include "server/item_values.h"
#include "server/tests/space_fixture.h"

namespace {

using namespace spacetest;
using ItemValuesTest = SpaceTest;

// splitResponse keys on the text before the first ';'. Weight keys (WS, WGS, lower-case ws) give
// state, value, unit and status; TS and T1S have no state; BI and ds put everything after the key
// into rest. SI, W and EF leave every field empty.
TEST(ItemValues, SplitsRepliesByTheirKey) {
  struct Row {
    std::string reply;
    ReplyFields expected;
  };
  const std::string t = tail({{1, 0x32}});
  const Row rows[] = {
      {ws("S", "  12.345", "g", t), {"WS", "S", "  12.345", "g", SOCmnString(t), ""}},
      {"ws;D;1.0;kg;" + t, {"ws", "D", "1.0", "kg", SOCmnString(t), ""}},
      {"WGS;S;2.0;mg;" + t, {"WGS", "S", "2.0", "mg", SOCmnString(t), ""}},
      {"TS; 0.500;g;" + t, {"TS", "", " 0.500", "g", SOCmnString(t), ""}},
      {"T1S;1;oz;" + t, {"T1S", "", "1", "oz", SOCmnString(t), ""}},
      // A field needs a ';' after it; a short text keeps all it has as its tail.
      {"WS;S;12.3", {"WS", "S", "", "", "", ""}},
      {"WS;S;12.3;g;00FF", {"WS", "S", "12.3", "g", "g;00FF", ""}},
      {"TS;1.0;g", {"TS", "", "1.0", "", "g", ""}},
      {"BI;E;1;0.001", {"BI", "", "", "", "", "E;1;0.001"}},
      {"ds;05", {"ds", "", "", "", "", "05"}},
      {"SI", {"SI", "", "", "", "", ""}},
      {"W;S;1.0;g;" + t, {"W", "", "", "", "", ""}},
      {"EF;U;WS", {"EF", "", "", "", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    ReplyFields f = splitResponse(row.reply);
    EXPECT_EQ(f.key, row.expected.key);
    EXPECT_EQ(f.state, row.expected.state);
    EXPECT_EQ(f.value, row.expected.value);
    EXPECT_EQ(f.unit, row.expected.unit);
    EXPECT_EQ(f.status, row.expected.status);
    EXPECT_EQ(f.rest, row.expected.rest);
  }
}

// Only upper-case hex is read, from the first two characters: "FF0" gives 0xFF, while "2a", a
// leading blank and texts shorter than two characters fail.
TEST(ItemValues, ReadsStatusBytesErrorCodesAndHeaders) {
  unsigned byte = 0;
  EXPECT_TRUE(parseHexByte("2A", byte));
  EXPECT_EQ(byte, 0x2Au);
  EXPECT_TRUE(parseHexByte("FF0", byte));
  EXPECT_EQ(byte, 0xFFu);
  for (const char* bad : {"2a", "G0", " 1", "0", ""}) EXPECT_FALSE(parseHexByte(bad, byte)) << bad;

  struct Valid {
    std::string reply;
    bool valid;
  };
  // The rows expect false for refusals (EF, ED), the empty text, a tail three characters short, a
  // tail holding a ';', 0x01 in the byte marked 7, or that byte in lower case; 0xFE there stays
  // valid.
  const Valid valid[] = {
      {ws("S", "1.0", "g", tail()), true},
      {ws("S", "1.0", "g", tail({{7, 0x01}})), false},
      {ws("S", "1.0", "g", tail({{7, 0xFE}})), true},
      {"WS;S;1.0;g;" + tail().substr(3), false},   // 19 characters
      {"WS;S;1.0;" + tail().substr(2), false},     // the tail holds a ';'
      {"EF;S;1.0;g;" + tail(), false},
      {"ED;I;" + tail(), false},
      {"WS;S;1.0;g;" + tail().substr(0, 12) + "0a" + tail().substr(14), false},  // byte 7 in lower case
      {"", false},
  };
  for (const Valid& v : valid) EXPECT_EQ(statusByteFromResponse(v.reply), v.valid) << v.reply;

  // The flag is false only for an upper-case EF or ED reply. The code is 0 in every row unless a
  // number follows "ED;F;": "ED;F;WS;42" gives 42, "ED;F;x7" gives 0, an overflow is clamped to
  // INT_MAX, and "-5" stays negative.
  struct Error {
    const char* reply;
    int code;
    bool flag;
  };
  const Error errors[] = {
      {"EF;U;WS", 0, false},         {"ef;U", 0, false},        {"ED;I", 0, false},
      {"ED;F;311", 311, false},      {"ED;F;WS;42", 42, false}, {"ED;F", 0, false},
      {"ED;F;", 0, false},           {"ED;F;x7", 0, false},     {"ED;F;99999999999", INT_MAX, false},
      {"ED;F;-5", -5, false},        {"WS;S;1.0;g", 0, true},   {"", 0, true},
      {"ed;F;12", 0, true},
  };
  for (const Error& e : errors) {
    int code = -1;
    EXPECT_EQ(errorFromResponse(e.reply, code), e.flag) << e.reply;
    EXPECT_EQ(code, e.code) << e.reply;
  }

  // The rows expect the sixth character's upper-case hex value ("0000FC" gives 12, "00002F99"
  // gives 15) and 255 for lower case, a non-hex character there or an empty text. The short "123"
  // gives 3.
  struct Header {
    const char* text;
    unsigned header;
  };
  const Header headers[] = {{"000017", 7}, {"0000FC", 12}, {"00001c", 255}, {"0000;7", 255}, {"123", 3},
                            {"A", 255},    {"", 255},      {"00002F99", 15}};
  for (const Header& h : headers) EXPECT_EQ(infoNeeded(h.text), h.header) << h.text;
}

// Case is ignored, yet only names of the known rule set pass: Tare3, Display items, Range5 and a
// bare "Status.PowerFail" are unknown.
TEST(ItemValues, KnowsTheItemNamesWithoutRegardToCase) {
  EXPECT_TRUE(isKnownItemName("Weight.Net.Value"));
  EXPECT_TRUE(isKnownItemName("wEIGHT.nETsTABLE.flagstandstill"));
  EXPECT_TRUE(isKnownItemName("DraftShield.Status.IonActive"));
  EXPECT_TRUE(isKnownItemName("Info.Range4.MarkedDigits"));
  EXPECT_FALSE(isKnownItemName("Weight.Tare3.Value"));
  EXPECT_FALSE(isKnownItemName("Weight.Net.Display"));
  EXPECT_FALSE(isKnownItemName("Info.Range5.Min"));
  EXPECT_FALSE(isKnownItemName("Status.PowerFail"));
}

// A DisplayNode field by name.
struct Field {
  std::function<const SOCmnString&(const DisplayNode&)> get;
  std::function<void(DisplayNode&, const SOCmnString&)> set;
};

// Name-to-accessor table, used both to preset a row's `before` fields and to list the fields
// filled afterwards.
const std::map<std::string, Field>& fields() {
  static const std::map<std::string, Field> all = {
      {"sign", {&DisplayNode::getSign, &DisplayNode::setSign}},
      {"range", {&DisplayNode::getRange, &DisplayNode::setRange}},
      {"standStill", {&DisplayNode::getStandStill, &DisplayNode::setStandStill}},
      {"value", {&DisplayNode::getValue, &DisplayNode::setValue}},
      {"unit", {&DisplayNode::getUnit, &DisplayNode::setUnit}},
      {"header", {&DisplayNode::getHeader, &DisplayNode::setHeader}},
      {"verified", {&DisplayNode::getVerified, &DisplayNode::setVerified}},
      {"standStillKept", {&DisplayNode::getStandStillKept, &DisplayNode::setStandStillKept}},
      {"decimals", {&DisplayNode::getDecimals, &DisplayNode::setDecimals}},
      {"signKept", {&DisplayNode::getSignKept, &DisplayNode::setSignKept}},
      {"interval", {&DisplayNode::getInterval, &DisplayNode::setInterval}},
      {"timeStamp", {&DisplayNode::getTimeStamp, &DisplayNode::setTimeStamp}},
  };
  return all;
}

// The fields of a node as "name=text" for those not empty.
std::set<std::string> filled(const DisplayNode& node) {
  std::set<std::string> out;
  for (const auto& [name, field] : fields()) {
    // A field holding a single blank counts as filled; this is how rows such as "unit= " show a
    // field that was written blank rather than left empty.
    if (!field.get(node).isEmpty()) out.insert(name + "=" + field.get(node).str());
  }
  return out;
}

// One row per item and reply: the value written, the quality returned, and the node's filled
// fields afterwards, with `before` presetting fields. kOld is both the value's seed and its
// expectation, so a row expecting kOld shows that itemValueFromReply left the value untouched.
TEST_F(ItemValuesTest, EveryRuleGivesItsValueQualityAndDisplayFields) {
  const WORD good = OPC_QUALITY_GOOD, bad = OPC_QUALITY_BAD;
  const char* kOld = "(old)";
  struct Row {
    const char* item;
    std::string reply;
    const char* value;  // kOld: the item keeps its value
    WORD quality;
    std::set<std::string> fieldsAfter;  // the node's filled fields afterwards
    std::set<std::string> before = {};  // ... and before
  };
  const std::string t0 = tail();
  const std::string moving = tail({{7, 0x01}});
  // Ends after four characters of tail, so every rule that reads later bytes must give nothing
  // rather than read past the text.
  const std::string shortReply = "WS;S;1.0;g;0000";
  const std::string cut = "WS;S;12.345;g;" + tail().substr(2);  // the last 22 characters hold "g;"
  const std::string display = ws("S", "1", "g", t0);
  const std::string t6 = tail({{6, 0x10}});
  // Replaces characters 6 and 7 of the t6 tail with lower-case "2a"; from it ErrorCode is expected
  // to give "" and ErrorString a blank.
  const std::string lowerHex = "WS;S;1.0;g;" + t6.substr(0, 6) + "2a" + t6.substr(8);
  // For example, NetStable in motion ("D") with value=12.3 preset reads back 12.3 with bad
  // quality, but with no preset gives "" and leaves dashes. Interval turns the rows' 0x05 into
  // "50", 0x03 into "10" and 0x07 into "00".
  const Row rows[] = {
      // Values of the kinds Net, NetHighRes, Gross: only from a valid reading, trimmed.
      {"Weight.Net.Value", ws("S", "   12.345", "g", t0), "12.345", good, {"value=12.345"}},
      {"Weight.Net.Value", ws("S", "   12.345", "g", moving), "", bad, {"value=----------"}},
      {"Weight.NetHighRes.Value", ws("S", "   ", "g", t0), "", bad, {"value=----------"}},
      {"Weight.Gross.Value", "WGS;S;  1.5 ;kg;" + t0, "1.5", good, {"value=1.5"}},
      // NetStable, Tare1, Tare2: unchanged, never the state.
      {"Weight.Tare1.Value", "TS; 0.500;g;" + moving, " 0.500", good, {"value= 0.500"}},
      {"Weight.Tare2.Value", "T1S;-1.0;g;" + t0, "-1.0", good, {"value=-1.0"}},
      {"Weight.NetStable.Value", ws("S", " 12.3", "g", t0), " 12.3", good, {"value= 12.3"}},
      // A weight in motion: NetStable reads back what it kept.
      {"Weight.NetStable.Value", ws("D", " 12.9", "g", t0), "12.3", bad, {"value=12.3"}, {"value=12.3"}},
      {"Weight.NetStable.Value", ws("D", " 12.9", "g", t0), "", bad, {"value=----------"}},
      {"Weight.NetStable.FlagSign", ws("D", "1", "g", tail({{7, 0x02}})), "1", good, {"sign=1", "signKept=1"},
       {"sign=2", "signKept=1"}},
      {"Weight.NetStable.FlagStandStill", ws("D", "1", "g", t0), "0", good,
       {"standStill=0", "standStillKept=0"}, {"standStillKept=0"}},
      {"Weight.NetStable.Unit", ws("D", "1", "kg", t0), "", good, {"unit= "}},
      {"Weight.NetStable.Unit", ws("d", "1", "kg", t0), "kg", good, {"unit=kg"}},
      // Units and the tail rules take the kind's quality.
      {"Weight.Net.Unit", ws("S", "1", "g", t0), "g", good, {"unit=g"}},
      {"Weight.Net.Unit", ws("S", "1", "g", moving), "g", bad, {"unit=g"}},
      {"Weight.NetStable.Unit", ws("S", "1", "g", moving), "g", good, {"unit=g"}},
      {"Weight.Net.Decimals", ws("S", "1", "g", tail({{1, 0x32}})), "3", good, {"decimals=3"}},
      {"Weight.Net.Interval", ws("S", "1", "g", tail({{1, 0x05}})), "50", good, {"interval=50"}},
      {"Weight.Net.Interval", ws("S", "1", "g", tail({{1, 0x03}})), "10", good, {"interval=10"}},
      {"Weight.Net.Interval", ws("S", "1", "g", tail({{1, 0x07}})), "00", good, {"interval=00"}},
      {"Weight.Net.Header", ws("S", "1", "g", tail({{3, 0x17}})), "7", good, {"header=7"}},
      {"Weight.Net.Header", cut, "255", bad, {"header=255"}},
      {"Weight.Tare1.Header", "TS;1;g;" + tail().substr(2), "255", good, {"header=255"}},
      {"Weight.Net.Range", ws("S", "1", "g", tail({{3, 0x20}})), "3", good, {"range=3"}},
      {"Weight.Net.FlagVerified", ws("S", "1", "g", tail({{3, 0x0D}})), "3", good, {"verified=3"}},
      {"Weight.Net.FlagVerified", ws("S", "1", "g", tail({{3, 0x00}})), "3", good, {"verified=3"}},
      {"Weight.Net.FlagVerified", ws("S", "1", "g", tail({{3, 0x0C}})), "2", good, {"verified=2"}},
      {"Weight.Net.FlagVerified", ws("S", "1", "g", tail({{3, 0x81}})), "1", good, {"verified=1"}},
      {"Weight.Net.FlagVerified", ws("S", "1", "g", tail({{3, 0x01}})), "0", good, {"verified=0"}},
      {"Weight.Net.FlagSign", ws("S", "1", "g", tail({{7, 0x02}})), "4", good, {"sign=4", "signKept=4"}},
      {"Weight.Net.FlagSign", ws("S", "1", "g", tail({{7, 0x04}})), "3", good, {"sign=3", "signKept=3"}},
      {"Weight.Net.FlagSign", ws("S", "1", "g", tail({{2, 0xA0}})), "0", good, {"sign=0", "signKept=0"}},
      {"Weight.Net.FlagSign", ws("S", "1", "g", tail({{2, 0x80}})), "1", good, {"sign=1", "signKept=1"}},
      {"Weight.Net.FlagSign", ws("S", "1", "g", t0), "2", good, {"sign=2", "signKept=2"}},
      {"Weight.Net.FlagStandStill", ws("S", "1", "g", tail({{8, 0x20}})), "2", good,
       {"standStill=2", "standStillKept=2"}},
      {"Weight.Net.FlagStandStill", ws("S", "1", "g", tail({{3, 0x40}, {7, 0x01}})), "1", good,
       {"standStill=1", "standStillKept=1"}},
      {"Weight.Net.TimeStamp", ws("S", "1", "g", tail({{11, 0xFE}})), "254", good, {"timeStamp=254"}},
      {"Weight.Net.TimeStamp", cut, "", bad, {"timeStamp= "}},
      // Short replies: nothing is read past the text.
      {"Weight.Net.Decimals", shortReply, "", bad, {"decimals= "}},
      {"Weight.Net.Header", shortReply, "", bad, {"header= "}},
      {"Weight.Tare1.Value", "TS;1.0;g", "", bad, {"value=----------"}},
      {"Weight.Tare1.Value", "EF;U;TS", "", bad, {"value=----------"}},
      {"Weight.NetStable.FlagStandStill", shortReply, "", bad, {"standStill= ", "standStillKept= "}},
      // Status items.
      {"Status.FlagApprovedWeight", ws("S", "1", "g", tail({{3, 0x80}, {6, 0x40}})), "1", good, {}},
      {"Status.FlagApprovedWeight", ws("S", "1", "g", tail({{3, 0x80}})), "0", good, {}},
      {"Status.FlagApprovedWeight", cut, "", good, {}},
      {"Status.ErrorCode", ws("S", "1", "g", tail({{4, 0x2A}, {6, 0x10}})), "2a", good, {}},
      {"Status.ErrorCode", ws("S", "1", "g", tail({{4, 0x2A}})), "", good, {}},
      {"Status.ErrorCode", lowerHex, "", good, {}},
      {"Status.ErrorCode", shortReply, "", bad, {}},
      {"Status.ErrorString", ws("S", "1", "g", tail({{4, 0x2A}, {6, 0x10}})), "42", good, {}},
      {"Status.ErrorString", ws("S", "1", "g", tail({{6, 0x10}})), " ", good, {}},
      {"Status.ErrorString", lowerHex, " ", good, {}},
      {"Status.ErrorString", ws("S", "1", "g", tail({{4, 0x2A}})), "", good, {}},
      {"Status.LastErrorCode", ws("S", "1", "g", tail({{4, 0x2A}, {6, 0x10}})), kOld, good, {}},
      {"Status.DeviceStat", ws("S", "1", "g", tail({{6, 0x03}})), "0", good, {}},
      {"Status.DeviceStat", ws("S", "1", "g", tail({{6, 0x01}})), "2", good, {}},
      {"Status.DeviceStat", ws("S", "1", "g", t0), "1", good, {}},
      {"Status.FlagActive", ws("S", "1", "g", tail({{7, 0x40}})), "1", good, {}},
      {"Status.FlagActive", cut, "", good, {}},
      {"Status.AdjustmentStatus", ws("S", "1", "g", tail({{6, 0x08}})), "1", good, {}},
      {"Status.AdjustmentStatus", "WS;S;12.345;g;" + tail({{6, 0x08}}).substr(2), "1", good, {}},
      {"Status.AdjustmentStatus", shortReply, "", bad, {}},
      {"Status.DisplayDifference", ws("S", "1", "g", tail({{9, 0x01}})), "1", good, {}},
      // Information and draft shield.
      {"Info.Model", "SI;M;XS205", "M;XS205", good, {}},
      {"info.model", "SI;M;XS205", "M;XS205", good, {}},
      {"Info.SerNo", "WS;S;1.0;g;" + t0, "", bad, {}},
      // A refused or failed command, or an information reply without text, tells nothing.
      {"Info.SerNo", "SI;", "", bad, {}},
      {"Info.Ionizer", "EF;T;SI", "", bad, {}},
      {"Info.Model", "ED;F;311", "", bad, {}},
      {"Info.Ranges", "BI;", "", bad, {}},
      {"Info.Logging", "ED;I", "", bad, {}},
      {"Status.DeviceStat", "EF;T;WS", "", bad, {}},
      {"DraftShield.Status.DoorTop", "EF;B;DS", "", bad, {}},
      {"Info.Ranges", "BI;C;1;2;3;4", "4", good, {}},
      {"Info.Range2.MarkedDigits", "BI;E;2;0.001", "E", good, {}},
      {"Info.Range2.MarkedDigits", "BI;3", "", good, {}},
      {"DraftShield.Status.DoorTop", "DS;04", "1", good, {}},
      {"DraftShield.Status.MotorActive", "DS;80", "0", good, {}},
      {"DraftShield.Status.IonActive", "DS;80", "1", good, {}},
      {"DraftShield.Status.DoorLeft", "DS;0b", "", good, {}},
      {"DraftShield.Status.DoorLeft", "DS;4", "", bad, {}},
      // Any other item: the whole reply, unless the balance refused.
      {"Custom.Item", "XY;1;2", "XY;1;2", good, {}},
      {"Custom.Item", "EF;U;XY", "", bad, {}},
      {"Custom.Item", "ED;I", "", bad, {}},
      {"Weight.Net.Display", display, display.c_str(), good, {}},
      // An empty reply: the device gave nothing.
      {"Weight.Net.Value", "", kOld, OPC_QUALITY_DEVICE_FAILURE, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.item) + " <- \"" + row.reply + "\"");
    // A fresh node per row, so the fields come only from `before` and from the rule under test.
    auto node = SOCmnNew<DisplayNode>(SOCmnString("Kind"));
    for (const std::string& preset : row.before) {
      std::size_t eq = preset.find('=');
      // Each preset is "name=text", split at the first '='.
      fields().at(preset.substr(0, eq)).set(*node, SOCmnString(preset.substr(eq + 1)));
    }
    // Seeded with kOld so the comparison below tells a kept value from a written one.
    SOCmnString value = kOld;
    bool keepLast = false;
    WORD quality = itemValueFromReply(row.item, row.reply, node.get(), value, keepLast);
    EXPECT_EQ(value, row.value);
    // keepLast must be set exactly for rows expecting kOld with a non-empty reply; the empty reply
    // also keeps the value but reports device failure without keepLast.
    EXPECT_EQ(keepLast, std::string(row.value) == kOld && !row.reply.empty());
    EXPECT_EQ(quality, row.quality);
    EXPECT_EQ(filled(*node), row.fieldsAfter);
  }
}

// A short reply leaves getHeaderKnown at 0; a reply with the full tail length still gives "255"
// from its unreadable header but sets it to 1.
TEST_F(ItemValuesTest, HeaderMarksTheNodeAsKnowingIt) {
  auto node = SOCmnNew<DisplayNode>(SOCmnString("Net"));
  SOCmnString value;
  bool keepLast = false;
  itemValueFromReply("Weight.Net.Header", "WS;S;1.0;g;0000", node.get(), value, keepLast);
  EXPECT_EQ(node->getHeaderKnown(), 0);
  itemValueFromReply("Weight.Net.Header", ws("S", "1", "g", tail().substr(0, 20) + ";0"), node.get(), value,
                     keepLast);
  EXPECT_EQ(value, "255");
  EXPECT_EQ(node->getHeaderKnown(), 1);
}

// Through tags placed in the tree: the first reply after start-up reports
// quality 0, only a DisplayNode keeps fields, and a device's name never
// selects a rule.
TEST_F(ItemValuesTest, TagsReadTheirRuleByTheirNameBelowTheDevice) {
  SOCmnPointer<Tag> net = place("Weight.Net.Value", "double", "WS");
  SOCmnPointer<Tag> lower = place("weight.Net.Value", "double", "WS");
  SOCmnPointer<Tag> lowerStable = place("weight.NetStable.Value", "double", "WS;S;2");
  const std::string reply = ws("S", "  12.345", "g", tail());
  SOCmnString value;
  // An empty reply gives device failure; the first real reply has its value read but reports bad
  // quality, and the next one reports good.
  EXPECT_EQ(net->valueFromResponse("", 0, value), OPC_QUALITY_DEVICE_FAILURE);
  EXPECT_EQ(net->valueFromResponse(SOCmnString(reply), 0, value), OPC_QUALITY_BAD);  // the first value
  EXPECT_EQ(value, "12.345");
  EXPECT_EQ(net->valueFromResponse(SOCmnString(reply), 0, value), OPC_QUALITY_GOOD);
  // The Weight.Net node below the device holds the value the rule wrote.
  auto netNode = device->findNode("Weight.Net").cast<DisplayNode>();
  ASSERT_TRUE(netNode);
  EXPECT_EQ(netNode->getValue(), "12.345");

  // "weight" is no "Weight": the rule applies, but no DisplayNode is there.
  deliver(*lower, reply);
  // Delivered twice so that the second delivery, past the first reading, is cached with good
  // quality.
  deliver(*lower, reply);
  EXPECT_EQ(lower->getCache()->get().value, SOCmnVariant(12.345));
  EXPECT_EQ(lower->getCache()->getQuality(), OPC_QUALITY_GOOD);
  EXPECT_FALSE(device->findNode("weight.Net").cast<DisplayNode>());
  // A stable weight read while the balance moves keeps its last value.
  deliver(*lowerStable, ws("S", "12.3", "g", tail()));
  // A reading in motion ("D") keeps 12.3 with bad quality, and the next stable reading replaces it
  // with 13.0.
  deliver(*lowerStable, ws("D", "12.9", "g", tail()));
  EXPECT_EQ(lowerStable->getCache()->get().value, SOCmnVariant(12.3));
  EXPECT_EQ(lowerStable->getCache()->getQuality(), OPC_QUALITY_BAD);
  deliver(*lowerStable, ws("S", "13.0", "g", tail()));
  EXPECT_EQ(lowerStable->getCache()->get().value, SOCmnVariant(13.0));

  // A device named like a command reads its items as any other.
  auto scaleCmd = SOCmnNew<CNode>(SOCmnString("ScaleCmd"));
  entry.getNameSpaceRoot()->addBranch(scaleCmd);
  // Placed under the device name "ScaleCmd"; the rule still comes from the item id
  // "Status.ErrorCode".
  SOCmnPointer<Tag> code = CNode::addKelvaringTag(scaleCmd, "ScaleCmd", *itemConfig("Status.ErrorCode", "string", "WS"),
                                                  tags);
  deliver(*code, ws("S", "1", "g", tail({{4, 0x2A}, {6, 0x10}})));
  // The first delivery is the first reading; this second one, with a different code, is expected
  // to be cached as "2b" with good quality.
  deliver(*code, ws("S", "1", "g", tail({{4, 0x2B}, {6, 0x10}})));
  EXPECT_EQ(code->getCache()->get().value, SOCmnVariant("2b"));
  EXPECT_EQ(code->getCache()->getQuality(), OPC_QUALITY_GOOD);

  ReplyFields fields;
  // The tag's own splitResponse and errorFromResponse are expected to give what the free functions
  // above give for the same text.
  net->splitResponse(SOCmnString(reply), fields);
  EXPECT_EQ(fields.unit, "g");
  int errorCode = -1;
  EXPECT_FALSE(net->errorFromResponse("ED;F;311", errorCode));
  EXPECT_EQ(errorCode, 311);
}

// A reply for each key the shipped commands are answered with.
std::string sampleReply(const std::string& key) {
  // One tail with several bytes set, shared by the samples of every weight key.
  const std::string t = tail({{1, 0x32}, {3, 0x91}, {4, 0x05}, {6, 0x50}, {7, 0x40}, {9, 0x01}, {11, 0x07}});
  static const std::map<std::string, std::string> samples = {
      {"WS", ws("S", "    12.345", "g", t)},  {"WGS", "WGS;S;    52.345;g;" + t},
      {"TS", "TS;    40.000;g;" + t},        {"T1S", "T1S;    10.000;g;" + t},
      {"BI", "BI;E;1;0.001"},                 {"SI", "SI;M;XS205"},
      {"BS", "BS;R;M;2"},                     {"SV", "SV;R;G;3"},
      {"DS", "DS;BF"},
  };
  auto it = samples.find(key);
  // An unknown key gives "", which the test rejects, naming the command.
  return it == samples.end() ? std::string() : it->second;
}

// The key a library echoes: the command up to ';' or a blank, at most 4 characters.
std::string echoOf(const SOCmnString& command) {
  std::string text = command.str();
  // find_first_of returns npos when the command has neither ';' nor a blank, and min then caps the
  // key at 4: "WS" gives "WS", "T1S;1" gives "T1S", and "ABCDE" gives "ABCD".
  return text.substr(0, std::min(text.find_first_of("; "), std::size_t{4}));
}

// Every item of the shipped types that takes its value from a reply has a
// rule, gets a value from a reply of its command, and its data type holds
// that value.
TEST_F(ItemValuesTest, ShippedTypesGiveEveryItemAValueItsTypeHolds) {
  ASSERT_TRUE(readFile(PELDA_STAGE_BIN "/typecfg.xml"));
  for (const auto& type : repo().getDeviceTypes()) {
    // Each type gets its own branch named after it, so items of different types do not share a
    // branch.
    SOCmnPointer<SODaSNode> branch = SOCmnNew<CNode>(type->getName());
    entry.getNameSpaceRoot()->addBranch(branch);
    std::size_t valued = 0;
    for (const auto& item : type->getItems()) {
      SCOPED_TRACE(type->getName().str() + " " + item->getId().str());
      SOCmnPointer<Tag> tag = CNode::addKelvaringTag(branch, type->getName(), *item, tags);
      ASSERT_TRUE(tag);
      // Declared as a string, which matches the hex text such as "2a" that its rule yields.
      if (item->getId() == "Status.ErrorCode") {
        EXPECT_EQ(item->getDatatype(), "string");
      }
      // Only ItemTag instances take their value from a reply; other tags are skipped and not
      // counted.
      if (!dynamic_cast<ItemTag*>(tag.get())) continue;
      ++valued;
      EXPECT_TRUE(isKnownItemName(tag->getItemName().view()));
      // The echo of the tag's command selects the sample reply.
      std::string reply = sampleReply(echoOf(tag->getCommand()));
      ASSERT_FALSE(reply.empty()) << tag->getCommand().str();
      SOCmnString value;
      tag->valueFromResponse(SOCmnString(reply), 0, value);  // the first value
      // Cleared so that the check below sees only what the second call wrote.
      value.clear();
      WORD quality = tag->valueFromResponse(SOCmnString(reply), 0, value);
      EXPECT_EQ(quality, OPC_QUALITY_GOOD);
      if (item->getId() == "Status.LastErrorCode") continue;  // written by error replies only
      EXPECT_FALSE(value.isEmpty());
      double number = 0;
      // Every non-string type must parse the value as a number.
      if (tag->getNativeDatatype() != VT_BSTR) {
        EXPECT_TRUE(socmn::parseReal(value.view(), number)) << value.str();
      }
    }
    // More than 20 valued items per type makes a type whose items were mostly skipped fail.
    EXPECT_GT(valued, 20u);
  }
}

}  // namespace
