// The device-type list from "typecfg.xml": its error ladder and what it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/device_types.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

// Each case starts with no file at the path and a list already holding an "old" entry. A failed
// load must therefore leave the list empty, not just unchanged, and log exactly one error naming
// the file. The cases climb the ladder in order: missing file, XML parse error, wrong root, no
// deviceTypes, no deviceType.
TEST(DeviceTypesTest, ErrorLadderLeavesAnEmptyList) {
  const std::string path = plat::join_path(plat::machine_dir(), "typecfg.xml");
  struct Case {
    const char* name;
    const char* file;  // null: no file
    wxString error;
  };
  const Case cases[] = {
      {"no file", nullptr, "File \"" + path + "\" doesn't exist!"},
      {"not XML", "<configuration>", "Unable to load \"" + path + "\"!\nXML error at line 1, column 16: no element found"},
      {"wrong root", "<types/>", "Wrong root node in \"" + path + "\"!\nNeed \"configuration\", have \"types\"."},
      {"no deviceTypes", "<configuration><devices/></configuration>", "No \"deviceTypes\" in \"" + path + "\"!"},
      {"deviceTypes without any child", "<configuration><deviceTypes>\n  </deviceTypes></configuration>",
       "No \"deviceType\" in \"" + path + "\"!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left at the path, including a folder.
    plat::remove_tree(path);
    if (c.file) {
      ASSERT_TRUE(plat::write_file_atomic(path, c.file));
    }
    wiztest::LogCapture log;
    DeviceTypeArray types{{"old", "Old.dll"}};
    EXPECT_FALSE(LoadDeviceTypes(path, types));
    EXPECT_TRUE(types.empty());
    EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{c.error});
  }
  plat::remove_tree(path);
  // A folder at the file's path is reported exactly like a missing file.
  ASSERT_TRUE(plat::make_dirs(path));  // a folder is no file
  wiztest::LogCapture log;
  DeviceTypeArray types;
  EXPECT_FALSE(LoadDeviceTypes(path, types));
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"File \"" + path + "\" doesn't exist!"});
}

TEST(DeviceTypesTest, ReadsTypesInFileOrder) {
  const std::string path = plat::join_path(plat::machine_dir(), "typecfg.xml");
  // Element and attribute names match without regard to case. The comment and the scaleCommand
  // element are skipped, and an empty deviceType still counts with empty fields, so five children
  // give three types.
  ASSERT_TRUE(plat::write_file_atomic(
      path,
      "<CONFIGURATION><DeviceTypes><!-- types -->"
      "<deviceType name='qTAV' communicationLib='Qtavlink.dll'><item id='x'/></deviceType>"
      "<scaleCommand name='W'/>"
      "<DEVICETYPE NAME='TLQ' COMMUNICATIONLIB='Tlqlink.dll' name='TLQ2' other='1'/>"
      "<deviceType/>"
      "</DeviceTypes></CONFIGURATION>"));
  wiztest::LogCapture log;
  DeviceTypeArray types;
  ASSERT_TRUE(LoadDeviceTypes(path, types));
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].name, "qTAV");
  EXPECT_EQ(types[0].communicationLib, "Qtavlink.dll");
  EXPECT_EQ(types[1].name, "TLQ2");  // of two matching attributes the later wins
  EXPECT_EQ(types[1].communicationLib, "Tlqlink.dll");
  EXPECT_EQ(types[2].name, "");
  EXPECT_EQ(GetCommunicationLib("TLQ2", types), "Tlqlink.dll");
  // Type names match with case, so "qtav" does not find "qTAV" even though the element names above
  // matched without it.
  EXPECT_EQ(GetCommunicationLib("qtav", types), "");  // names compare with case
  EXPECT_TRUE(log.Texts(wxLOG_Error).empty());

  // A deviceTypes element holding only a comment loads successfully into an empty list. In the
  // ladder above, one holding only whitespace fails with "No deviceType".
  ASSERT_TRUE(plat::write_file_atomic(path, "<configuration><deviceTypes><!-- none yet --></deviceTypes></configuration>"));
  EXPECT_TRUE(LoadDeviceTypes(path, types));
  EXPECT_TRUE(types.empty());
}

TEST(DeviceTypesTest, TheShippedTypesLoadIntoTheGlobalList) {
  // The one-argument overloads fill and search the global g_deviceTypes from the staged shipped
  // file.
  ASSERT_TRUE(LoadDeviceTypes(wiztest::StagedProgram("typecfg.xml")));
  ASSERT_GE(g_deviceTypes.size(), 2u);
  EXPECT_EQ(GetCommunicationLib("qTAV"), "Qtavlink.dll");
  EXPECT_EQ(GetCommunicationLib("TLQ"), "Tlqlink.dll");
}

}  // namespace
