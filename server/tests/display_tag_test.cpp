// Display lines: how both line kinds are composed from a weight kind's
// DisplayNode, and what a reply writes (or keeps) by kind, connection and
// stand-still.
#include <string>

#include "server/display_tag.h"
#include "server/tests/space_fixture.h"

namespace {

using namespace spacetest;

// Fixture that gives each test both display tags of one weight kind together with the DisplayNode
// above them, so a row can store fields on the node and then read either line back.
class DisplayTagTest : public SpaceTest {
 protected:
  // The display tags of one kind ("Weight.<kind>.Display" and ".TLQDisplay").
  struct Displays {
    SOCmnPointer<DisplayTag> line;
    SOCmnPointer<DisplayTLQTag> tlq;
    // The Display tag's parent branch, cast to DisplayNode; the fields stored on it are what both
    // line builders are expected to read.
    SOCmnPointer<DisplayNode> node;
  };
  // Placed below a device of their own, so every call starts from fresh fields.
  Displays displays(const std::string& kind) {
    // Each call numbers a new device (D1, D2, ...), so the tags of one row never share a branch
    // that an earlier row already filled.
    const SOCmnString name = SOCmnString::formatted("D%d", ++devices_);
    SOCmnPointer<CNode> branch = SOCmnNew<CNode>(name);
    entry.getNameSpaceRoot()->addBranch(branch);
    // Adds one string tag with the command "WS" below the new branch; the "Weight.<kind>" part of
    // the id is what the tests expect to produce the kind's DisplayNode as the parent.
    auto placed = [&](const std::string& id) {
      return CNode::addKelvaringTag(branch, name, *itemConfig(id.c_str(), "string", "WS"), tags);
    };
    Displays d;
    d.line = placed("Weight." + kind + ".Display").cast<DisplayTag>();
    d.tlq = placed("Weight." + kind + ".TLQDisplay").cast<DisplayTLQTag>();
    // If the kind gave no DisplayNode, the cast yields an empty pointer, which the composition
    // test checks with ASSERT_TRUE before using it.
    d.node = d.line->getParentBranch().cast<DisplayNode>();
    return d;
  }

 private:
  // Counter behind the device names; it is a fixture member, so names start again at D1 in each
  // test.
  int devices_ = 0;
};

TEST_F(DisplayTagTest, LinesAreComposedFromTheKindsFields) {
  struct Row {
    const char* kind;
    const char* sign;  // nullptr: the field was never stored
    const char* range;
    const char* standStill;
    const char* value;
    const char* unit;
    const char* line;
    const char* tlqLine;
  };
  // Each row holds the fields stored on the node and the two lines expected from them. For
  // example, "12345.678901" with the unit "lb/oz" comes out as "12345.6789" and "lb/" in both
  // lines. A nullptr value gives dashes in the display line and blanks in the TLQ line.
  const Row rows[] = {
      {"Net", "1", "1", "1", "12.345", "g", " 1N      12.345g  ", "    12.345 g  "},
      {"Net", "2", "1", "1", "-0.512", "kg", " 1N      -0.512kg ", "-    0.512 kg "},
      {"NetStable", "2", "1", "1", "+12.5", "g", " 1s       +12.5g  ", "+     12.5 g  "},
      {"NetHighRes", "4", "2", "1", "1.23456", "g", "O2n     1.23456g  ", "   1.23456 g  "},
      {"Gross", "1", "2", "0", "100.0", "kg", " 2GM      100.0kg ", "     100.0    "},
      {"Tare1", "3", "1", "1", "1.000", "mg", "U1T       1.000mg ", "     1.000 mg "},
      {"Tare2", "0", "1", "1", "0.000", "g", "Z1T a     0.000g  ", "     0.000 g  "},
      {"Tare3", "1", "1", "1", "1", "g", " 1T b         1g  ", "         1 g  "},
      {"Net", "1", "2", "1", nullptr, "g", "E1N  ----------g  ", "           g  "},
      {"Net", "1", nullptr, "1", "5", "g", " N           5g  ", "         5 g  "},
      {"Net", "1", "1", "1", "12345.678901", "lb/oz", " 1N  12345.6789lb/", "12345.6789 lb/"},
      {"NetStable", "1", "1", "1", "-1-2", "g", " 1s        -1-2g  ", "-       12 g  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + (row.value ? row.value : "(no value)"));
    // A fresh device per row, so a field that a row leaves unset is never inherited from the
    // previous row.
    Displays d = displays(row.kind);
    ASSERT_TRUE(d.node);
    // Only the fields the row names are stored; a nullptr leaves the node's field as the node was
    // created.
    if (row.sign) d.node->setSign(row.sign);
    if (row.range) d.node->setRange(row.range);
    if (row.standStill) d.node->setStandStill(row.standStill);
    if (row.value) d.node->setValue(row.value);
    if (row.unit) d.node->setUnit(row.unit);
    EXPECT_EQ(d.line->buildDisplayLine(), SOCmnString(row.line));
    EXPECT_EQ(d.tlq->buildTLQDisplayLine(), SOCmnString(row.tlqLine));
  }
}

// Tags placed as "Weight.Display" and "Weight.TLQDisplay" have no kind part, and their lines are
// expected to be all blanks: 17 characters and 14 characters.
TEST_F(DisplayTagTest, LinesWithoutADisplayNodeAreBlank) {
  SOCmnPointer<DisplayTag> line = place("Weight.Display", "string", "WS").cast<DisplayTag>();
  SOCmnPointer<DisplayTLQTag> tlq = place("Weight.TLQDisplay", "string", "WS").cast<DisplayTLQTag>();
  EXPECT_EQ(line->buildDisplayLine(), std::string(17, ' '));
  EXPECT_EQ(tlq->buildTLQDisplayLine(), std::string(14, ' '));
}

// What a reply does to a display by kind, connection and stand-still: a
// line written (or the error line) or the last text kept, and the quality.
TEST_F(DisplayTagTest, RepliesWriteOrKeepTheLine) {
  // kLine: the cache holds what the builder returns for the same fields; kErrorLine:
  // DisplayTag::kErrorLine; kOld: the "old" text seeded before the reply.
  enum Shows { kLine, kErrorLine, kOld };
  struct Row {
    const char* kind;
    bool tlq;
    bool connected;
    const char* standStillKept;
    bool validReply;
    Shows shows;
    WORD quality;
  };
  const WORD good = OPC_QUALITY_GOOD, bad = OPC_QUALITY_BAD;
  // For example, NetStable with standStillKept "0" keeps "old" with good quality, while a
  // disconnected NetStable keeps it with bad quality. Net and Gross write the error line when
  // disconnected and keep good quality.
  const Row rows[] = {
      {"Net", false, true, "1", true, kLine, good},          {"Net", false, true, "0", true, kLine, good},
      {"Net", false, true, "1", false, kErrorLine, good},    {"Net", false, false, "1", true, kErrorLine, good},
      {"Gross", false, true, "1", true, kLine, good},        {"Gross", false, false, "1", true, kErrorLine, good},
      {"NetHighRes", false, true, "1", false, kErrorLine, good},
      {"NetStable", false, true, "1", true, kLine, good},    {"NetStable", false, true, "0", true, kOld, good},
      {"NetStable", false, false, "1", true, kOld, bad},     {"Tare1", false, true, "1", false, kLine, good},
      {"Tare1", false, false, "1", true, kOld, bad},         {"Tare2", false, true, "0", true, kLine, good},
      {"Net", true, true, "1", true, kLine, good},           {"Net", true, true, "1", false, kErrorLine, good},
      {"Net", true, false, "1", true, kErrorLine, good},     {"Gross", true, true, "0", true, kLine, good},
      {"NetStable", true, true, "1", true, kLine, good},     {"NetStable", true, true, "0", true, kOld, good},
      {"NetStable", true, false, "1", true, kOld, bad},      {"Tare1", true, true, "1", true, kOld, bad},
      {"Tare2", true, false, "1", true, kOld, bad},
  };
  const std::string validReply = ws("S", "12.345", "g", tail());
  // The invalid reply differs only in its tail, which carries the same byte the item tests call
  // moving and that statusByteFromResponse rejects.
  const std::string invalidReply = ws("S", "12.345", "g", tail({{7, 0x01}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + (row.tlq ? " TLQ" : "") + (row.connected ? " connected" : " disconnected") +
                 " standStillKept " + row.standStillKept + (row.validReply ? "" : " invalid reply"));
    Displays d = displays(row.kind);
    // Every row starts from the same fields, so only the kind, the tag, the connection,
    // standStillKept and the reply vary.
    d.node->setSign("1");
    d.node->setRange("1");
    d.node->setStandStill("1");
    d.node->setValue("12.345");
    d.node->setUnit("g");
    d.node->setStandStillKept(row.standStillKept);
    SOCmnPointer<DisplayTag> tag = row.tlq ? d.tlq.cast<DisplayTag>() : d.line;
    // The qualified call runs Tag's own notifyEvent rather than any override, seeding the cache
    // with "old". The quality is then forced to device failure, so each row's expected quality
    // must come from the reply.
    tag->Tag::notifyEvent("old");
    tag->setQuality(OPC_QUALITY_DEVICE_FAILURE);
    gateway.connected = row.connected;

    tag->notifyEvent(row.validReply ? validReply : invalidReply);
    // Built after the reply from the same node, so kLine rows compare against the builder's result
    // rather than against a literal.
    const SOCmnString line = row.tlq ? d.tlq->buildTLQDisplayLine() : d.line->buildDisplayLine();
    const SOCmnString expected = row.shows == kLine ? line : row.shows == kErrorLine ? DisplayTag::kErrorLine : "old";
    EXPECT_EQ(tag->getCache()->get().value, SOCmnVariant(expected.str()));
    EXPECT_EQ(tag->getCache()->getQuality(), row.quality);
  }
}

}  // namespace
