/*
 * Feeds XML fragments through the fixture's read() into a fresh ConfigRepository, then checks both
 * what was stored and the warning lines captured from the trace. Each Case pairs one XML text with
 * the exact warnings it must raise, in order, and a check run on repo() afterwards. The loop calls
 * SetUp() again before every case, so no case sees another's types or warnings. Further tests
 * cover malformed text, garbage input and a missing file, where each read returns false. A last
 * test checks that every element is traced once the configuration bit is in the info mask.
 */
#include <functional>
#include <string>
#include <vector>

#include "server/tests/config_fixture.h"

namespace {

using TypecfgTest = ConfigTest;

// name goes to SCOPED_TRACE so a failure shows its case; warnings is compared whole with
// warnings(), so both order and count matter, and an empty list means the read must warn about
// nothing.
struct Case {
  const char* name;
  std::string xml;
  std::vector<std::string> warnings;
  std::function<void(ConfigRepository&)> check;
};

// Lists item ids in the order getItems() iterates, so a check can compare a type's items with a
// vector literal; type is dereferenced unchecked, so pass only a type the case knows was stored.
std::vector<std::string> itemIds(const SOCmnPointer<DeviceTypeConfig>& type) {
  std::vector<std::string> out;
  for (const auto& item : type->getItems()) out.push_back(item->getId().str());
  return out;
}

// Prefix of warnings raised by the reader itself; warnings from a config constructor carry their
// own class prefix instead.
const char* kReader = "XmlconfigFile::handleStartElement: ";

TEST_F(TypecfgTest, FillsTheRepositoryFromTypecfgFixtures) {
  const Case cases[] = {
      {"duplicate type names: both stored, the first found",
       "<c><deviceType name='A' communicationLib='Qtavlink.dll'/>"
       "<deviceType name='A' communicationLib='Tlqlink.dll'/></c>",
       {},
       [](ConfigRepository& r) {
         // Both same-named types are stored, yet lookup returns the first; the null result for "a"
         // shows that type names are matched with case, unlike element and attribute names in the
         // namespace case.
         EXPECT_EQ(r.getDeviceTypes().getCount(), 2u);
         EXPECT_EQ(r.findDeviceType("A")->getCommunicationLib(), "Qtavlink.dll");
         EXPECT_TRUE(r.findDeviceType("a").isNull());
       }},
      {"items after the end of their type still belong to it; items before any type are ignored",
       "<c><item id='Lost' datatype='int'/><deviceType name='A' communicationLib='Qtavlink.dll'>"
       "<item id='One' datatype='int'/></deviceType><item id='Two' datatype='int'/>"
       "<deviceType name='B' communicationLib='Tlqlink.dll'/><item id='Three' datatype='int'/></c>",
       {},
       [](ConfigRepository& r) {
         // "Lost" is in neither list because no type was open yet; "Two" follows </deviceType> yet
         // joins A, because the current type changes only when the next deviceType starts.
         EXPECT_EQ(itemIds(r.findDeviceType("A")), (std::vector<std::string>{"One", "Two"}));
         EXPECT_EQ(itemIds(r.findDeviceType("B")), (std::vector<std::string>{"Three"}));
       }},
      {"an invalid type drops its items silently and reports itself",
       "<c><deviceType name='A' communicationLib='Qtavlink.dll'/><deviceType name='' communicationLib='x.dll'>"
       "<item id='X' datatype='int'/></deviceType></c>",
       {"DeviceTypeConfig::cstr: Empty Name for DeviceType",
        std::string(kReader) + "DeviceTypeConfig object invalid due to data missing"},
       [](ConfigRepository& r) {
         // The nameless type is not stored, and its item X goes to neither it nor A: the invalid
         // type still replaces A as the target for following items.
         EXPECT_EQ(r.getDeviceTypes().getCount(), 1u);
         EXPECT_TRUE(itemIds(r.findDeviceType("A")).empty());
       }},
      {"invalid items are reported with their type",
       "<c><deviceType name='A' communicationLib='Qtavlink.dll'><item id='X'/><item id='Y' datatype=''/>"
       "<item id='Z' datatype='int' scalecommand=''/></deviceType></c>",
       {std::string(kReader) + "Item object not added to deviceType A", "ItemConfig::cstr: Empty data type for item",
        std::string(kReader) + "Item object not added to deviceType A"},
       [](ConfigRepository& r) { EXPECT_EQ(itemIds(r.findDeviceType("A")), (std::vector<std::string>{"Z"})); }},
      {"scale commands: named, defined later, shared by every type, or the text itself",
       "<c><deviceType name='A' communicationLib='Qtavlink.dll'><item id='Net' datatype='double' scalecommand='Net'/>"
       "<item id='Raw' datatype='string' scalecommand='SI;D'/><item id='None' datatype='string'/></deviceType>"
       "<deviceType name='B' communicationLib='Tlqlink.dll'><item id='Net' datatype='double' scalecommand='Net'/>"
       "</deviceType><scalecommand name='Net' commandstring='WS'/><scalecommand name='Net' commandstring='W'/>"
       "<scalecommand name='Bad' commandstring=''/></c>",
       {"ScaleCommandConfig::cstr: Empty CommandString for scale command",
        std::string(kReader) + "ScaleCommandConfig object invalid due to data missing"},
       [](ConfigRepository& r) {
         // 'Net' resolves to "WS" although it is defined after the items that use it, and the
         // first of the two definitions wins; 'SI;D' names no scale command, so the text itself is
         // the command; no attribute gives "".
         auto a = r.findDeviceType("A");
         EXPECT_EQ(a->getItems().findKey("Net")->commandString(), "WS");
         EXPECT_EQ(a->getItems().findKey("Raw")->commandString(), "SI;D");
         EXPECT_EQ(a->getItems().findKey("None")->commandString(), "");
         // B's item resolves to the same "WS", so scale commands are shared by all types rather
         // than kept per type.
         EXPECT_EQ(r.findDeviceType("B")->getItems().findKey("Net")->commandString(), "WS");
         // Two: both 'Net' definitions are stored, while 'Bad', with its empty command string, is
         // dropped.
         EXPECT_EQ(r.getScaleCommands().getCount(), 2u);
       }},
      {"a library that is not a bare file name leaves the type out",
       "<c><deviceType name='A' communicationLib='../Qtavlink.dll'><item id='X' datatype='int'/></deviceType>"
       "<deviceType name='B' communicationLib='/usr/lib/x.dll'/><deviceType name='C' communicationLib='sub\\x.dll'/>"
       "<deviceType name='D' communicationLib='..'/></c>",
       {"DeviceTypeConfig::cstr: CommunicationLib '../Qtavlink.dll' is not a plain file name",
        std::string(kReader) + "DeviceTypeConfig object invalid due to data missing",
        "DeviceTypeConfig::cstr: CommunicationLib '/usr/lib/x.dll' is not a plain file name",
        std::string(kReader) + "DeviceTypeConfig object invalid due to data missing",
        "DeviceTypeConfig::cstr: CommunicationLib 'sub\\x.dll' is not a plain file name",
        std::string(kReader) + "DeviceTypeConfig object invalid due to data missing",
        "DeviceTypeConfig::cstr: CommunicationLib '..' is not a plain file name",
        std::string(kReader) + "DeviceTypeConfig object invalid due to data missing"},
       [](ConfigRepository& r) { EXPECT_TRUE(r.getDeviceTypes().isEmpty()); }},
      {"names in namespaces and in any case",
       "<t:Configuration xmlns:t='urn:x'><t:DEVICETYPE NAME='A' COMMUNICATIONLIB='Qtavlink.dll'>"
       "<t:Item ID='X' DataType='int' ScaleCommand='Y'/></t:DEVICETYPE>"
       "<t:ScaleCommand Name='Y' CommandString='WT'/></t:Configuration>",
       {},
       [](ConfigRepository& r) { EXPECT_EQ(r.findDeviceType("A")->getItems().findKey("X")->commandString(), "WT"); }},
      {"a device in typecfg.xml is read like one in devcfg.xml",
       "<c><deviceType name='A' communicationLib='Qtavlink.dll'/>"
       "<device name='B1' deviceType='A' port='COM1' modus='/b9600'/></c>",
       {},
       [](ConfigRepository& r) { EXPECT_EQ(r.getDevices().findKey("B1")->getDeviceType()->getName(), "A"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh repository and trace capture per fixture
    // Every case reads successfully, even those with warnings: invalid objects are reported and
    // skipped, not a failure of the whole read.
    EXPECT_TRUE(read(c.xml));
    EXPECT_EQ(warnings(), c.warnings);
    c.check(repo());
  }
}

TEST_F(TypecfgTest, MalformedXmlKeepsWhatCameBeforeAndTracesTheError) {
  EXPECT_FALSE(read("<c><deviceType name='A' communicationLib='Qtavlink.dll'/>\n<deviceType name='B'", "bad.xml"));
  EXPECT_TRUE(repo().findDeviceType("A").isNotNull());
  ASSERT_FALSE(lines.empty());
  // The parse error is the last line traced; it carries the 'E ALL ' prefix and names the file and
  // the line where parsing stopped.
  EXPECT_EQ(lines.back().substr(0, 6), "E ALL ");
  EXPECT_NE(lines.back().find("bad.xml at line 2"), std::string::npos) << lines.back();

  // Empty text, a few non-text bytes, and 100000 '<' characters: each must fail with exactly one
  // trace line, however long the bad input is.
  for (const std::string& garbage : {std::string(""), std::string("\xff\xfe<"), std::string(100000, '<')}) {
    lines.clear();
    EXPECT_FALSE(read(garbage, "garbage.xml"));
    EXPECT_EQ(lines.size(), 1u);
  }
  lines.clear();
  EXPECT_FALSE(readFile(plat::machine_dir() + "/missing.xml"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Can't load XML file"), std::string::npos);
}

TEST_F(TypecfgTest, TracesEveryElementWhenTheInfoMaskHasTheConfigurationBit) {
  // With TG_CFG in the mask, every line captured during the read must be an info line of the CFG
  // group.
  SOCmnTrace::instance().setLevels(0xFFFFFFFF, 0xFFFFFFFF, TG_CFG, 0);
  ASSERT_TRUE(read("<a xmlns='urn:k'><b><c/></b><d/></a>", "elements.xml"));
  std::vector<std::string> texts;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.substr(0, 6), "I CFG ");
    // The captured lines have fixed columns: the source tag starts at 27 and the element text at
    // 63, and the final two characters of each line are not part of the text.
    EXPECT_EQ(l.substr(27, 19), "[XML|elements.xml] ");
    texts.push_back(l.substr(63, l.size() - 65));
  }
  // One line per start element in document order, as namespace URI, '|' and local name, indented
  // by one tab per level of nesting; the default namespace reaches the children, and end tags add
  // no line.
  EXPECT_EQ(texts, (std::vector<std::string>{"urn:k|a", "\turn:k|b", "\t\turn:k|c", "\turn:k|d"}));
}

}  // namespace
