/*
 * Tests how CTraceHandler names trace groups, rewrites the cmn:trace element of a configuration
 * text, and saves the trace options into config.xml in the working folder. The rewrite replaces
 * only the span from the opening trace element to its closing tag. It writes all four levels and
 * the trace-file attributes in single quotes with XML escapes. Everything before and after that
 * span, CRLF line ends included, is kept as it was. AttributeReader parses the rewritten text
 * back, to show that it is well-formed and that the escaped file names read back unchanged.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "opckit/core/xml.h"
#include "server/tests/config_fixture.h"

namespace {

using TraceHandlerTest = ConfigTest;

// Only two of the four level attributes are set here, so the expected rewrite shows the missing
// traceWarning and traceDebug being added.
const std::string kConfigXml =
    "<?xml version=\"1.0\"?>\r\n<configuration xmlns:cmn=\"urn:c\">\r\n<common>\r\n"
    "<cmn:trace traceError=\"0x1\" traceInfo=\"0\">\r\n  <cmn:tracefile traceFileEnable=\"false\"/>\r\n"
    "</cmn:trace>\r\n</common>\r\n<other/>\r\n</configuration>\r\n";

// Collects the attributes of the elements of a document.
class AttributeReader : public SOCmnXML {
 public:
  // Each entry has the form "local.attr=value", for example "tracefile.traceFile1=<path>", because
  // localName drops the "cmn:" prefix.
  std::vector<std::string> seen;

 protected:
  void handleStartElement(const char* name, const char** attributes) override {
    SOCmnXML::handleStartElement(name, attributes);
    // The attributes array holds name/value pairs ending in a null, which is why the loop steps by
    // two.
    for (const char** a = attributes; *a; a += 2) seen.push_back(localName(name).str() + "." + a[0] + "=" + a[1]);
  }
};

TEST_F(TraceHandlerTest, NamesTheFourUserGroups) {
  SOCmnPointer<CTraceHandler> handler = SOCmnNew<CTraceHandler>();
  const struct {
    std::uint32_t group;
    const char* name;
  } cases[] = {{TG_SND, "SND"}, {TG_RCV, "RCV"}, {TG_CFG, "CFG"}, {TG_MSC, "MSC"}, {SOCMNTRACE_G_OPC, "old"},
               {0x30000000, "old"}};
  // The name starts as "old" and must stay that way for groups outside the four user groups, such
  // as SOCMNTRACE_G_OPC and 0x30000000.
  for (const auto& c : cases) {
    SOCmnString name = "old";
    handler->getUserGroupName(c.group, name);
    EXPECT_EQ(name, c.name);
  }
  EXPECT_EQ(SOCmnTrace::instance().groupName(TG_MSC), "MSC");
}

TEST_F(TraceHandlerTest, RewritesTheTraceElementWithEscapedValues) {
  SOCmnTrace trace;
  // Levels are written as lower-case hex, so 0xFFFFFFFF comes out as '0xffffffff' and 0 as '0x0'.
  trace.setLevels(0xFFFFFFFF, 0x40000000, 0, 0x10);
  std::string dir = plat::machine_dir();
  std::string file1 = dir + "/a'b&c.trc";
  std::string file2 = dir + "/\"x<y>.trc";
  // The maximum size 3000000000 does not fit in a signed 32-bit int, yet it must come back
  // unchanged as '3000000000'.
  trace.setTraceFile(true, file1.c_str(), file2.c_str(), 3000000000u);

  SOCmnString out = CTraceHandler::rewriteTraceElement(kConfigXml, trace);
  const std::string expected =
      "<?xml version=\"1.0\"?>\r\n<configuration xmlns:cmn=\"urn:c\">\r\n<common>\r\n"
      "<cmn:trace traceError='0xffffffff' traceWarning='0x40000000' traceInfo='0x0' traceDebug='0x10'>\r\n"
      "<cmn:tracefile traceFileEnable='true' traceFile1='" + dir + "/a&apos;b&amp;c.trc' traceFile2='" + dir +
      "/&quot;x&lt;y&gt;.trc' traceFileMaxSize='3000000000'/>\r\n</cmn:trace>\r\n</common>\r\n<other/>\r\n"
      "</configuration>\r\n";
  EXPECT_EQ(out.str(), expected);

  AttributeReader reader;  // the result is well-formed and the names read back unchanged
  ASSERT_TRUE(reader.parseDocument(out.c_str(), out.getLength())) << reader.getErrorText().c_str();
  EXPECT_NE(std::find(reader.seen.begin(), reader.seen.end(), "tracefile.traceFile1=" + file1), reader.seen.end());
  EXPECT_NE(std::find(reader.seen.begin(), reader.seen.end(), "tracefile.traceFile2=" + file2), reader.seen.end());
}

TEST_F(TraceHandlerTest, LeavesTextsWithoutACompleteTraceElementAlone) {
  SOCmnTrace trace;
  for (const char* text : {"<configuration/>", "<c><cmn:trace a='1'/></c>",
                           "<c><cmn:trace a='1'><cmn:tracefile/></c>", "no markup :trace :tracefile"}) {
    EXPECT_EQ(CTraceHandler::rewriteTraceElement(text, trace), text);
  }
}

TEST_F(TraceHandlerTest, SavesTheOptionsIntoConfigXmlInTheWorkingFolder) {
  std::string work = plat::machine_dir() + "/work";
  ASSERT_TRUE(plat::make_dirs(work));
  std::string before = plat::current_dir();
  ASSERT_TRUE(plat::change_dir(work));

  EXPECT_EQ(SOCmnTrace::instance().saveTraceOptions(), static_cast<HRESULT>(0x80070002u));  // no config.xml
  EXPECT_FALSE(plat::file_exists("config.xml"));

  ASSERT_TRUE(plat::write_file_atomic("config.xml", "<configuration/>"));
  EXPECT_EQ(SOCmnTrace::instance().saveTraceOptions(), S_OK);
  // Saving still returns S_OK when the file has no trace element, but it leaves that file byte for
  // byte as it was.
  EXPECT_EQ(plat::read_file("config.xml"), "<configuration/>");

  ASSERT_TRUE(plat::write_file_atomic("config.xml", kConfigXml));
  SOCmnTrace::instance().setLevels(0x3, 0x4, 0x5, 0x6);
  EXPECT_EQ(SOCmnTrace::instance().saveTraceOptions(), S_OK);
  std::optional<std::string> saved = plat::read_file("config.xml");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("<cmn:trace traceError='0x3' traceWarning='0x4' traceInfo='0x5' traceDebug='0x6'>"),
            std::string::npos);
  EXPECT_NE(saved->find("traceFileEnable='false'"), std::string::npos);
  EXPECT_EQ(plat::list_dir("."), (std::vector<std::string>{"config.xml"}));  // no temporary file left

  ASSERT_TRUE(plat::change_dir(before));
}

}  // namespace
