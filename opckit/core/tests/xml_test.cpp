/*
 * Tests SOCmnXML callback parsing and SOCmnXmlFile loading. Recorder and FileRecorder override the
 * start and end handlers, calling the base first, and record what they see. Collector routes the
 * singleton trace's debug output into a vector so failure lines can be checked. Cases cover
 * namespaced names, attribute lookup, error places, stopping from a handler and file loading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opckit/core/trace.h"
#include "opckit/core/xml.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace {

// Records the start and end elements with their attributes.
class Recorder : public SOCmnXML {
 public:
  std::vector<std::string> events;
  bool stopAtSecond = false;

 protected:
  // The base call comes first, so getDepth already counts the element just started (the root is
  // 1). Attributes arrive as a null-terminated list of name and value pairs.
  void handleStartElement(const char* name, const char** attributes) override {
    SOCmnXML::handleStartElement(name, attributes);
    std::string e = std::string("<") + name;
    for (const char** a = attributes; *a; a += 2) e += std::string(" ") + a[0] + "=" + a[1];
    events.push_back(e + " @" + std::to_string(getDepth()));
    // Stopping at the second start ends the parse with this text as its error.
    if (stopAtSecond && events.size() == 2) stopParser("enough");
  }
  void handleEndElement(const char* name) override {
    SOCmnXML::handleEndElement(name);
    events.push_back(std::string("/") + name);
  }
};

// Names in a namespace arrive as uri|local, unprefixed attributes keep plain names, xmlns=''
// clears the default, and text and comments produce no events.
TEST(SOCmnXML, ReportsNamespacedNamesAsUriBarLocal) {
  const std::string doc =
      "<?xml version='1.0'?>\n"
      "<configuration xmlns='http://x/C' xmlns:cmn='http://x/Common'>"
      "<cmn:trace traceError='0x1' plain='v'>text<!-- c --></cmn:trace><plain xmlns=''/></configuration>";
  Recorder r;
  ASSERT_TRUE(r.parseDocument(doc.data(), doc.size())) << r.getErrorText().c_str();
  const std::vector<std::string> expected = {
      "<http://x/C|configuration @1", "<http://x/Common|trace traceError=0x1 plain=v @2", "/http://x/Common|trace",
      "<plain @2", "/plain", "/http://x/C|configuration"};
  EXPECT_EQ(r.events, expected);
  EXPECT_EQ(SOCmnXML::localName("http://x/Common|trace"), "trace");
  EXPECT_EQ(SOCmnXML::localName("trace"), "trace");
}

// Lookup is exact by default; the third argument ignores case, and a missing name gives null
// either way.
TEST(SOCmnXML, FindsAttributesExactlyOrIgnoringCase) {
  const char* attrs[] = {"traceError", "1", "Name", "n", nullptr};
  EXPECT_STREQ(SOCmnXML::findAttribute(attrs, "traceError"), "1");
  EXPECT_EQ(SOCmnXML::findAttribute(attrs, "TRACEERROR"), nullptr);
  EXPECT_STREQ(SOCmnXML::findAttribute(attrs, "TRACEERROR", true), "1");
  EXPECT_EQ(SOCmnXML::findAttribute(attrs, "missing", true), nullptr);
}

TEST(SOCmnXML, MalformedDocumentsFailWithPlaceAndReason) {
  struct Case {
    std::string doc;
    unsigned long line;
  };
  const Case cases[] = {
      {"<a><b></a>", 1},
      {"<a>\n<b x='1' x='2'/></a>", 2},
      {"", 1},
      {"<a>\n\n<", 3},
      {std::string("<a>\0</a>", 8), 1},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_FALSE(r.parseDocument(c.doc.data(), c.doc.size()));
    EXPECT_FALSE(r.getErrorText().isEmpty());
    EXPECT_EQ(r.getErrorLine(), c.line) << c.doc;
  }
}

TEST(SOCmnXML, AHandlerCanStopTheParse) {
  const std::string doc = "<a><b/><c/></a>";
  Recorder r;
  r.stopAtSecond = true;
  EXPECT_FALSE(r.parseDocument(doc.data(), doc.size()));
  EXPECT_EQ(r.getErrorText(), "enough");
  for (const std::string& e : r.events) EXPECT_EQ(e.find("<c"), std::string::npos);  // nothing after the stop
  r.stopAtSecond = false;
  r.events.clear();
  EXPECT_TRUE(r.parseDocument(doc.data(), doc.size()));  // the wrapper is reusable
}

class Collector {
 public:
  // Captures every line the singleton traces; the destructor clears the output so the trace keeps
  // no lambda that captures a destroyed this.
  Collector() {
    SOCmnTrace::instance().setDebugOutput([this](const SOCmnString& line) { lines.push_back(line.str()); });
  }
  ~Collector() { SOCmnTrace::instance().setDebugOutput(nullptr); }
  std::vector<std::string> lines;
};

class FileRecorder : public SOCmnXmlFile {
 public:
  using SOCmnXmlFile::SOCmnXmlFile;
  int starts = 0;

 protected:
  void handleStartElement(const char* name, const char** attributes) override {
    SOCmnXmlFile::handleStartElement(name, attributes);
    ++starts;
  }
};

// A missing file traces an error under ALL with its path and a source id built from the file name;
// a parse error traces the file name and its line.
TEST(SOCmnXmlFile, LoadsAndParsesAFileAndTracesFailures) {
  Collector trace;
  std::string dir = plat::machine_dir();
  ASSERT_TRUE(plat::write_file_atomic(dir + "/good.xml", "<a><b/></a>"));
  ASSERT_TRUE(plat::write_file_atomic(dir + "/bad.xml", "<a>\n<b></a>"));

  SOCmnPointer<FileRecorder> good = SOCmnNew<FileRecorder>(dir + "/good.xml");
  ASSERT_TRUE(good->load());
  EXPECT_TRUE(good->parse());
  EXPECT_EQ(good->starts, 2);
  EXPECT_TRUE(trace.lines.empty());

  SOCmnPointer<FileRecorder> missing = SOCmnNew<FileRecorder>(dir + "/missing.xml");
  EXPECT_FALSE(missing->load());
  EXPECT_FALSE(missing->parse());
  SOCmnPointer<FileRecorder> folder = SOCmnNew<FileRecorder>(dir);
  EXPECT_FALSE(folder->load());
  ASSERT_EQ(trace.lines.size(), 2u);
  EXPECT_EQ(trace.lines[0].substr(0, 6), "E ALL ");
  EXPECT_NE(trace.lines[0].find("Can't load XML file " + dir + "/missing.xml"), std::string::npos);
  EXPECT_NE(trace.lines[0].find("[XML|missing.xml]"), std::string::npos);

  SOCmnPointer<FileRecorder> bad = SOCmnNew<FileRecorder>(dir + "/bad.xml");
  ASSERT_TRUE(bad->load());
  EXPECT_FALSE(bad->parse());
  ASSERT_EQ(trace.lines.size(), 3u);
  EXPECT_NE(trace.lines[2].find("bad.xml at line 2"), std::string::npos) << trace.lines[2];
}

}  // namespace
