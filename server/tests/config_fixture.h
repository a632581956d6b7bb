#pragma once
// Shared set-up of the configuration tests: a fresh repository, the kit's
// trace with the server's handler and a capture of every written line, and
// a reader run over an XML text written to a real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opckit/core/trace.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "server/config_repository.h"
#include "server/trace_groups.h"
#include "server/trace_handler.h"
#include "server/trace_settings.h"
#include "server/xmlconfig_file.h"

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigRepository::release();
    lines.clear();
    SOCmnTrace& trace = SOCmnTrace::instance();
    trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
    trace.enableTraceToFile(false);
    trace.setTraceHandler(SOCmnNew<CTraceHandler>());
    trace.setDebugOutput([this](const SOCmnString& line) { lines.push_back(line.str()); });
  }
  void TearDown() override {
    SOCmnTrace& trace = SOCmnTrace::instance();
    trace.setDebugOutput(nullptr);
    trace.setTraceHandler(nullptr);
    trace.enableTraceToFile(false);
    trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
    ConfigRepository::release();
  }

  // Writes `xml` to a file and reads it; returns the parse result.
  bool read(const std::string& xml, const std::string& fileName = "fixture.xml") {
    std::string path = plat::machine_dir() + "/" + fileName;
    EXPECT_TRUE(plat::write_file_atomic(path, xml));
    return readFile(path);
  }
  bool readFile(const std::string& path) {
    SOCmnPointer<XmlconfigFile> reader = SOCmnNew<XmlconfigFile>(path.c_str(), settings);
    return reader->load() && reader->parse();
  }

  // The lines traced so far at `level` ('E', 'W', ...), as "source id: text".
  std::vector<std::string> traced(char level) const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.size() < 63 || l[0] != level) continue;
      std::string id = l.substr(27, 35);
      id.erase(id.find_last_not_of(' ') + 1);
      out.push_back(id + ": " + l.substr(63, l.size() - 63 - 2));
    }
    return out;
  }
  std::vector<std::string> warnings() const { return traced('W'); }

  ConfigRepository& repo() { return ConfigRepository::instance(); }

  TraceSettings settings;
  std::vector<std::string> lines;
};

// A typecfg.xml with one type per library, used below the device tests.
inline const char* kTwoTypes =
    "<configuration><deviceTypes>"
    "<deviceType name='Qtav' communicationLib='Qtavlink.dll'><item id='Weight.Net.Value' datatype='double' "
    "scalecommand='WS'/></deviceType>"
    "<deviceType name='Tlq' communicationLib='Tlqlink.dll'/>"
    "</deviceTypes></configuration>";
