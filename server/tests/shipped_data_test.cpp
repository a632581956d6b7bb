// The installation data as staged: it loads without a single warning, its
// items cover every item name the server knows, and every command it sends
// is one the libraries answer with the reply the item's rule reads.
#include <set>
#include <string>
#include <vector>

#include "server/config_files.h"
#include "server/tests/config_fixture.h"

namespace {

using ShippedDataTest = ConfigTest;

// Six weight kinds times ten fields make 60 names, plus 8 status, 16 range limits, 14 info, 4
// marked-digit and 7 draft-shield names: 109 in all.
std::vector<std::string> knownItemNames() {
  std::vector<std::string> names;
  const char* kinds[] = {"Net", "NetHighRes", "NetStable", "Gross", "Tare1", "Tare2"};
  const char* fields[] = {"Value", "Unit", "Decimals", "Interval", "Header", "Range",
                          "FlagVerified", "FlagSign", "FlagStandStill", "TimeStamp"};
  for (const char* f : fields)
    for (const char* k : kinds) names.push_back(std::string("Weight.") + k + "." + f);
  for (const char* s : {"FlagApprovedWeight", "ErrorCode", "ErrorString", "LastErrorCode", "DeviceStat", "FlagActive",
                        "AdjustmentStatus", "DisplayDifference"})
    names.push_back(std::string("Status.") + s);
  for (const char* f : {"Min", "Max", "e", "d"})
    for (int r = 1; r <= 4; ++r) names.push_back("Info.Range" + std::to_string(r) + "." + f);
  for (const char* i : {"Manufacturer", "SerNo", "Model", "AmbientConditions", "Version", "WeighingPlatformVersion",
                        "ControlUnitVersion", "ID", "WeightSetNo", "WeighingSeriesNo", "DraftShield", "Ionizer",
                        "Logging", "Ranges"})
    names.push_back(std::string("Info.") + i);
  for (int r = 1; r <= 4; ++r) names.push_back("Info.Range" + std::to_string(r) + ".MarkedDigits");
  for (const char* d : {"MotorActive", "DoorLeft", "DoorTop", "DoorRight", "Error", "Manual", "IonActive"})
    names.push_back(std::string("DraftShield.Status.") + d);
  return names;
}

// Fifteen Cmd and four DraftShield.Cmd items; they are checked for presence but not counted.
std::vector<std::string> commandItemNames() {
  std::vector<std::string> names;
  for (const char* c : {"TareStable", "Tare", "ZeroStable", "Zero", "DefCal", "Cal", "ConfirmCal", "SetTare2",
                        "ClearTare", "ClearError", "SetAmbientConditions", "KeyboardLock", "Restart", "WeightSetNo",
                        "WeighingSeriesNo"})
    names.push_back(std::string("Cmd.") + c);
  for (const char* c : {"Open", "Close", "Ionizer", "Key"}) names.push_back(std::string("DraftShield.Cmd.") + c);
  return names;
}

// The echo a library puts before its reply: up to ';' or a blank, at most 4 characters.
std::string echoOf(const std::string& command) {
  // find_first_of yields npos when there is neither ';' nor a blank, so min caps the echo at 4:
  // "ws;2" gives "WS", "SI 1" gives "SI", "BIXYZ" gives "BIXY"; only the first two characters are
  // upper-cased.
  std::string echo = command.substr(0, std::min(command.find_first_of("; "), std::size_t{4}));
  for (std::size_t i = 0; i < echo.size() && i < 2; ++i) echo[i] = static_cast<char>(std::toupper(echo[i]));
  return echo;
}

// The reply keys whose fields an item's rule reads.
std::set<std::string> keysFor(const std::string& id) {
  // rfind(prefix, 0) == 0 is a prefix test; any item outside these prefixes gets an empty set, so
  // no echo can match.
  if (id.rfind("Weight.", 0) == 0 || id.rfind("Status.", 0) == 0) return {"WS", "WGS", "TS", "T1S"};
  if (id.rfind("Info.", 0) == 0 || id.rfind("DraftShield.Status.", 0) == 0)
    return {"BI", "SI", "BS", "SV", "DI", "IO", "LO", "DS"};
  return {};
}

// Items that carry no scale command: the commands themselves, Mem. and System.Config. items, and
// Status.PowerFail.
bool needsNoCommand(const std::string& id) {
  return id.rfind("Cmd.", 0) == 0 || id.rfind("DraftShield.Cmd.", 0) == 0 || id.rfind("Mem.", 0) == 0 ||
         id.rfind("System.Config.", 0) == 0 || id == "Status.PowerFail";
}

TEST_F(ShippedDataTest, TypecfgLoadsWithoutWarningsAndCoversEveryItem) {
  ASSERT_TRUE(readFile(PELDA_STAGE_BIN "/typecfg.xml"));
  // front() is streamed only when the check fails, that is, when the list is not empty.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  SOCmnPointer<DeviceTypeConfig> qtav = repo().findDeviceType("qTAV");
  SOCmnPointer<DeviceTypeConfig> tlq = repo().findDeviceType("TLQ");
  ASSERT_TRUE(qtav && tlq);
  EXPECT_EQ(qtav->getCommunicationLib(), "Qtavlink.dll");
  EXPECT_EQ(tlq->getCommunicationLib(), "Tlqlink.dll");
  std::vector<std::string> all = knownItemNames();
  // The count guards the list itself against lost or doubled names.
  EXPECT_EQ(all.size(), 109u);
  for (const std::string& id : commandItemNames()) all.push_back(id);
  for (const std::string& id : all) EXPECT_TRUE(qtav->getItems().hasKey(id.c_str())) << id;
}

TEST_F(ShippedDataTest, EveryScaleCommandIsAnsweredWithTheKeyItsItemsRead) {
  ASSERT_TRUE(readFile(PELDA_STAGE_BIN "/typecfg.xml"));
  // Commands of the two libraries that feed items (keys as dispatched).
  const std::set<std::string> qtavKeys = {"WS", "WG", "TS", "T1", "BI", "SI", "BS", "DS"};
  // No library command reads these two numbers: their items ask with the key
  // the values are read from, the libraries refuse it and the items read empty.
  const std::set<std::string> unanswered = {"Info.WeightSetNo", "Info.WeighingSeriesNo"};
  const std::set<std::string> tlqKeys = {"WS", "W", "WT"};
  for (const auto& type : repo().getDeviceTypes()) {
    // Every device type other than TLQ is checked against the qTAV library's keys.
    const std::set<std::string>& libraryKeys = type->getName() == "TLQ" ? tlqKeys : qtavKeys;
    std::set<std::string> ids;
    for (const auto& item : type->getItems()) {
      std::string id = item->getId().str();
      SCOPED_TRACE(type->getName().str() + " " + id);
      // insert returns false as its second member when the id was already seen.
      EXPECT_TRUE(ids.insert(id).second) << "duplicate item";
      if (needsNoCommand(id)) {
        EXPECT_TRUE(item->getScaleCommand().isEmpty());
        continue;
      }
      // ASSERT_TRUE ends the whole test at the first item whose command is unknown.
      ASSERT_TRUE(repo().findScaleCommand(item->getScaleCommand())) << "the item names no scale command";
      std::string command = item->commandString().str();
      // The command's first two characters must be a key the library dispatches; for the two
      // unanswered items they must not be.
      EXPECT_EQ(libraryKeys.count(command.substr(0, 2)), unanswered.count(id) ? 0u : 1u) << command;
      // Display items are checked only for their dispatched key, not for the reply echo.
      if (id.size() > 8 && (id.ends_with(".Display") || id.ends_with(".TLQDisplay"))) continue;
      EXPECT_EQ(keysFor(id).count(echoOf(command)), 1u) << command;
    }
  }
}

TEST_F(ShippedDataTest, ErrcfgLoadsWithoutWarningsAndNamesTheLibraryErrors) {
  ASSERT_TRUE(readFile(PELDA_STAGE_BIN "/errcfg.xml"));
  EXPECT_TRUE(warnings().empty());
  ASSERT_TRUE(repo().getErrorConfig());
  EXPECT_EQ(repo().getErrorConfig()->getValue(), "en");
  // The test treats a text equal to the bare decimal code as a code without a name.
  for (int code : {1, 54, 99, 201, 254, 299, 310, 311, 312}) {
    SOCmnString text;
    repo().getErrorString(code, text);
    EXPECT_NE(text, SOCmnString::formatted("%d", code)) << code;
  }
}

TEST_F(ShippedDataTest, TheSampleDevcfgReadsAfterTypecfg) {
  // The configuration folder is made before the sample is read.
  plat::make_dirs(getConfigFolder().str());
  ASSERT_TRUE(readFile(PELDA_STAGE_BIN "/typecfg.xml"));
  ASSERT_TRUE(readFile(PELDA_SOURCE_DIR "/data/devcfg.xml"));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(repo().getDevices().getCount(), 2u);
  EXPECT_TRUE(repo().getDevices().findKey("Balance1")->isActive());
  EXPECT_FALSE(repo().getDevices().findKey("Balance2")->isActive());
  EXPECT_EQ(repo().getReceiverPath(), "/Kelvaring/PELDA");
  // The sample's settings set this trace mask and file tracing, and the trace file must be open
  // after reading.
  EXPECT_EQ(settings.infoMask, 0xF0000000u);
  EXPECT_TRUE(settings.fileTraceOn);
  EXPECT_TRUE(SOCmnTrace::instance().isTraceFileOpen());
}

}  // namespace
