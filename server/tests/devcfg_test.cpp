/*
 * Feeds devcfg.xml texts through the XML reader after a fixed typecfg.xml, then checks the devices
 * and trace settings stored and the exact warnings traced. A table of cases drives the first test.
 * Each case resets the fixture, reads the two device types from kTwoTypes, reads its own text and
 * runs its check on the repository and settings. The second test shows that trace settings reach
 * the trace object only when a common element closes, and checks the trace file this writes to
 * disk.
 */
#include <functional>
#include <string>
#include <vector>

#include "server/config_files.h"
#include "server/tests/config_fixture.h"

namespace {

using DevcfgTest = ConfigTest;

// One case; warnings lists, in order, every 'W' line the reading must trace, each as source id and
// text.
struct Case {
  const char* name;
  std::string xml;
  std::vector<std::string> warnings;
  std::function<void(ConfigRepository&, const TraceSettings&)> check;
};

// The source id and separator carried by warnings that the reader itself raises.
const char* kReader = "XmlconfigFile::handleStartElement: ";

std::string devices(const std::string& body) { return "<configuration><addressSpace>" + body + "</addressSpace></configuration>"; }

TEST_F(DevcfgTest, FillsDevicesAndSettingsFromDevcfgFixtures) {
  const Case cases[] = {
      {"a device of an unknown type is dropped",
       devices("<device name='B1' deviceType='Nope' port='COM1' modus='/b9600'/>"),
       {"DeviceConfig::cstr: No data type 'Nope' found",
        std::string(kReader) + "DeviceConfig object invalid due to data missing"},
       [](ConfigRepository& r, const TraceSettings&) { EXPECT_TRUE(r.getDevices().isEmpty()); }},
      {"activate FALSE keeps the device inactive; missing or empty means active",
       devices("<device name='B1' deviceType='Qtav' port='COM1' modus='/b9600' activate='FALSE'/>"
               "<device name='B2' deviceType='Tlq' port='TCP IP' modus='/ip127.0.0.1 /pt4001'/>"
               "<device name='B3' deviceType='Qtav' port='COM2' modus='/b9600' activate='' annotation=''/>"),
       {"DeviceConfig::cstr: Empty Active flag for Device", "DeviceConfig::cstr: Empty Annotation for Device"},
       [](ConfigRepository& r, const TraceSettings&) {
         // B3's empty activate and annotation only cause warnings; the device is still kept and
         // reads as active.
         ASSERT_EQ(r.getDevices().getCount(), 3u);
         EXPECT_FALSE(r.getDevices().findKey("B1")->isActive());
         EXPECT_TRUE(r.getDevices().findKey("B2")->isActive());
         EXPECT_EQ(r.getDevices().findKey("B2")->getDeviceType()->getCommunicationLib(), "Tlqlink.dll");
         EXPECT_TRUE(r.getDevices().findKey("B3")->isActive());
       }},
      {"each empty required attribute is reported and drops the device",
       devices("<device name='' deviceType='' port='' modus=''/><device name='B1' deviceType='Qtav' modus='m'/>"),
       {"DeviceConfig::cstr: Empty Name for Device", "DeviceConfig::cstr: Empty DataType for Device",
        "DeviceConfig::cstr: Empty Port for Device", "DeviceConfig::cstr: Empty Modus for Device",
        std::string(kReader) + "DeviceConfig object invalid due to data missing",
        std::string(kReader) + "DeviceConfig object invalid due to data missing"},
       [](ConfigRepository& r, const TraceSettings&) { EXPECT_TRUE(r.getDevices().isEmpty()); }},
      {"TRACE, cmn:Trace and TRACEERROR are the trace element and its attribute",
       "<c xmlns:cmn='urn:common'><TRACE TRACEERROR='0x11' traceWarning='022'/>"
       "<cmn:Trace traceInfo='0xf0000000' traceDebug='4294967296'/></c>",
       {},
       [](ConfigRepository&, const TraceSettings& s) {
         // Element and attribute names match whatever their case or namespace prefix, and the
         // second trace element keeps the masks the first one set that it does not name.
         EXPECT_EQ(s.errorMask, 0x11u);
         EXPECT_EQ(s.warningMask, 022u);  // octal after a leading zero
         EXPECT_EQ(s.infoMask, 0xF0000000u);
         EXPECT_EQ(s.debugMask, 0xFFFFFFFFu);  // saturates at 32 bits
       }},
      {"masks: negative values and garbage read as the C library reads them",
       "<c><trace traceError='-1' traceWarning='junk' traceInfo='0x1FFFFFFFF' traceDebug=' +7'/></c>",
       {},
       [](ConfigRepository&, const TraceSettings& s) {
         // -1 wraps to all ones, text without digits reads as 0, 0x1FFFFFFFF clamps to 32 bits,
         // and a leading blank and plus sign are skipped.
         EXPECT_EQ(s.errorMask, 0xFFFFFFFFu);
         EXPECT_EQ(s.warningMask, 0u);
         EXPECT_EQ(s.infoMask, 0xFFFFFFFFu);
         EXPECT_EQ(s.debugMask, 7u);
       }},
      {"traceFileEnable TRUE leaves file trace off",
       "<c><tracefile traceFileEnable='TRUE' traceFile1='a.trc' traceFile2='b.trc' traceFileMaxSize='0x10'/></c>",
       {},
       [](ConfigRepository&, const TraceSettings& s) {
         // Uppercase TRUE leaves file trace off, while '1' here and lowercase 'true' in the next
         // test switch it on; names are joined to the configuration folder and 0x10 reads as 16.
         EXPECT_FALSE(s.fileTraceOn);
         EXPECT_EQ(s.traceFile1, getConfigFolder() + "/a.trc");
         EXPECT_EQ(s.traceFile2, getConfigFolder() + "/b.trc");
         EXPECT_EQ(s.maxFileSize, 16u);
       }},
      {"trace file names are plain names in the configuration folder",
       "<c><tracefile traceFile1='../up.trc' traceFile2='/tmp/abs.trc'/><tracefile traceFile2='sub/x.trc'/></c>",
       {std::string(kReader) + "Trace file '../up.trc' is not a plain file name; it is not used",
        std::string(kReader) + "Trace file '/tmp/abs.trc' is not a plain file name; it is not used",
        std::string(kReader) + "Trace file 'sub/x.trc' is not a plain file name; it is not used"},
       [](ConfigRepository&, const TraceSettings& s) {
         // Names with a folder part are refused with a warning and leave both fields empty,
         // including the name given by a later tracefile element.
         EXPECT_EQ(s.traceFile1, "");
         EXPECT_EQ(s.traceFile2, "");
       }},
      {"traceFileEnable 1 switches file trace on",
       "<c><cmn:tracefile xmlns:cmn='urn:c' traceFileEnable='1'/></c>", {},
       [](ConfigRepository&, const TraceSettings& s) { EXPECT_TRUE(s.fileTraceOn); }},
      {"defaults without opcXmlConfig", "<configuration/>", {},
       [](ConfigRepository& r, const TraceSettings&) {
         EXPECT_EQ(r.getReceiverPath(), "Kelvaring/PELDA");
         EXPECT_EQ(r.getIpPort(), 8087);
       }},
      {"a hexadecimal port", "<c><opcXmlConfig httpReceiver='/Kelvaring/PELDA' ipPort='0x1F97'/></c>", {},
       [](ConfigRepository& r, const TraceSettings&) {
         EXPECT_EQ(r.getReceiverPath(), "/Kelvaring/PELDA");
         EXPECT_EQ(r.getIpPort(), 8087);
       }},
      {"a port above 65535 keeps its low 16 bits", "<c><opcxmlconfig ipPort='73623'/></c>", {},
       [](ConfigRepository& r, const TraceSettings&) {
         EXPECT_EQ(r.getIpPort(), 8087);
         EXPECT_EQ(r.getReceiverPath(), "Kelvaring/PELDA");
       }},
      {"an out-of-range port saturates at 32 bits first", "<c><OPCXMLCONFIG IPPORT='99999999999'/></c>", {},
       [](ConfigRepository& r, const TraceSettings&) { EXPECT_EQ(r.getIpPort(), 0xFFFF); }},
      {"a second opcXmlConfig starts from the defaults again",
       "<c><opcXmlConfig httpReceiver='/x' ipPort='80'/><opcXmlConfig/></c>", {},
       [](ConfigRepository& r, const TraceSettings&) {
         // Each opcXmlConfig element first restores the defaults, so an empty second one undoes
         // the first.
         EXPECT_EQ(r.getReceiverPath(), "Kelvaring/PELDA");
         EXPECT_EQ(r.getIpPort(), 8087);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is called again so each case starts with an empty repository and capture; TearDown
    // runs only once, after the loop.
    SetUp();  // a fresh repository and trace capture per fixture
    settings = TraceSettings();
    // Device types must be read first, because a device that names a type not yet in the
    // repository is dropped.
    ASSERT_TRUE(read(kTwoTypes, "typecfg.xml"));
    EXPECT_TRUE(read(c.xml, "devcfg.xml"));
    // traced() cuts each captured line at fixed columns (source id in 27 to 61, text from 63 minus
    // the two line-end characters), so this comparison depends on that layout.
    EXPECT_EQ(warnings(), c.warnings);
    c.check(repo(), settings);
  }
}

TEST_F(DevcfgTest, TraceSettingsTakeEffectAtTheEndOfCommon) {
  SOCmnTrace& trace = SOCmnTrace::instance();
  ASSERT_TRUE(read("<c><trace traceError='0x5' traceInfo='0x1'/></c>"));
  // No common element has closed yet, so the fixture's all-ones error level is still in force.
  EXPECT_EQ(trace.getTraceLevel(SOCMNTRACE_L_ERR), 0xFFFFFFFFu);  // no common element yet

  // The folder must exist so the trace files named below can be created in it.
  plat::make_dirs(getConfigFolder().str());
  ASSERT_TRUE(read("<configuration xmlns='urn:k' xmlns:cmn='urn:c'><common><cmn:trace traceError='0x7' "
                   "traceWarning='0x40000000' traceInfo='0x40000000' traceDebug='0'><cmn:tracefile "
                   "traceFileEnable='true' traceFile1='Kvr1.trc' traceFile2='Kvr2.trc' traceFileMaxSize='1000000'/>"
                   "<cmn:tracefile traceFile1='sub/x.trc'/></cmn:trace></common><addressSpace><device name='B1' deviceType='X' port='p' modus='m'/>"
                   "</addressSpace></configuration>"));
  // Closing common applies the collected masks and file settings; the refused sub/x.trc does not
  // replace Kvr1.trc.
  EXPECT_EQ(trace.getTraceLevel(SOCMNTRACE_L_ERR), 0x7u);
  EXPECT_EQ(trace.getTraceLevel(SOCMNTRACE_L_INF), 0x40000000u);
  EXPECT_TRUE(trace.isTraceToFileEnabled());
  EXPECT_EQ(trace.getTraceFile1(), getConfigFolder() + "/Kvr1.trc");

  std::optional<std::string> file = plat::read_file(getConfigFolder().str() + "/Kvr1.trc");
  ASSERT_TRUE(file);
  // The file starts with an info header and also holds the refusal and the unknown-type warning,
  // written in padded columns and ending in CR LF.
  EXPECT_EQ(file->substr(0, 6), "I ALL ");  // the header, then the warnings of the refused trace file
  EXPECT_NE(file->find("W CFG "), std::string::npos);  // name and of the unknown device type
  EXPECT_NE(file->find("Trace file 'sub/x.trc' is not a plain file name; it is not used\r\n"), std::string::npos);
  EXPECT_NE(file->find("DeviceConfig::cstr                  No data type 'X' found\r\n"), std::string::npos);
  EXPECT_TRUE(plat::file_exists(getConfigFolder().str() + "/Kvr2.trc"));
}

}  // namespace
