/*
 * Tests SOCmnTrace: the fixed-column line, group names with user names from a handler, and level
 * masks. It also tests trace files, which alternate between two paths when a size check finds one
 * over the maximum, get a header when the info mask is nonzero, and keep lines from concurrent
 * writers whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "opckit/core/trace.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace {

// Splits a file into CRLF-terminated lines; a missing file gives none, and text after the last
// CRLF is dropped.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::optional<std::string> text = plat::read_file(path);
  if (!text) return out;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(text->substr(start, end - start));
  return out;
}

// The text part of a trace line (after the source id column).
std::string textOf(const std::string& line) { return line.size() >= 63 ? line.substr(63) : ""; }

// Names only USER3 and counts calls to saveTraceOptions, which fail with HRESULT_FROM_WIN32(2),
// that is 0x80070002.
class UserGroups : public SOCmnTraceHandler {
 public:
  void getUserGroupName(std::uint32_t group, SOCmnString& name) override {
    if (group == SOCMNTRACE_G_USER3) name = "CFG";
  }
  HRESULT saveTraceOptions() override {
    ++saves;
    return HRESULT_FROM_WIN32(2);
  }
  int saves = 0;
};

// Columns are the level letter, the group, the thread id mod 10000 in four digits, the day and
// time with milliseconds, the source id padded or cut to 35, and the text cut to 400, which thus
// starts at column 63. The second line shows 123456 becoming 3456, a debug level as a blank
// letter, and 50 and 500 characters cut to 35 and 400.
TEST(SOCmnTrace, FormatsTheGoldenLine) {
  SOCmnString line = SOCmnTrace::formatLine(SOCMNTRACE_L_WRN, "CFG", 412, 13, 17, 5, 9, 123, "DeviceConfig::cstr",
                                            "Empty Port for Device");
  EXPECT_EQ(line, "W CFG 0412 13-17:05:09.123 DeviceConfig::cstr                  Empty Port for Device\r\n");

  SOCmnString cut = SOCmnTrace::formatLine(SOCMNTRACE_L_DEB, "   ", 123456, 1, 0, 0, 0, 7,
                                           std::string(50, 'i'), std::string(500, 't'));
  EXPECT_EQ(cut.str(), "  " "    3456 01-00:00:00.007 " + std::string(35, 'i') + " " + std::string(400, 't') + "\r\n");
  EXPECT_EQ(SOCmnTrace::formatLine(SOCMNTRACE_L_ERR, "ALL", 1, 1, 1, 1, 1, 1, "x", "").str().substr(0, 6), "E ALL ");
  EXPECT_EQ(SOCmnTrace::formatLine(SOCMNTRACE_L_INF, "ALL", 1, 1, 1, 1, 1, 1, "x", "").str().substr(0, 2), "I ");
}

// Kit groups have fixed names; user groups get three blanks unless the handler fills them in, and
// without a handler saveTraceOptions returns S_OK.
TEST(SOCmnTrace, NamesGroupsAndAsksTheHandlerForUserGroups) {
  SOCmnTrace trace;
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_OPC), "OPC");
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_DSY), "DSY");
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_ALL), "ALL");
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_USER3), "   ");  // no handler yet
  auto handler = SOCmnNew<UserGroups>();
  trace.setTraceHandler(handler);
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_USER3), "CFG");
  EXPECT_EQ(trace.groupName(SOCMNTRACE_G_USER1), "   ");
  EXPECT_EQ(trace.groupName(0x00000004), "   ");
  EXPECT_EQ(trace.saveTraceOptions(), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(handler->saves, 1);
  trace.setTraceHandler(nullptr);
  EXPECT_EQ(trace.saveTraceOptions(), S_OK);
}

// Only warning lines of USER3 pass and info and debug are off, while the all-ones error mask lets
// the SRV error through.
TEST(SOCmnTrace, WritesOnlyWhatTheMasksLetThrough) {
  SOCmnTrace trace;
  std::vector<std::string> out;
  trace.setDebugOutput([&](const SOCmnString& l) { out.push_back(l.str()); });
  trace.setLevels(0xFFFFFFFF, SOCMNTRACE_G_USER3, 0, 0);
  trace.trace(SOCMNTRACE_L_WRN, SOCMNTRACE_G_USER3, "id", "shown %d", 1);
  trace.trace(SOCMNTRACE_L_WRN, SOCMNTRACE_G_USER4, "id", "hidden");
  trace.trace(SOCMNTRACE_L_INF, SOCMNTRACE_G_USER3, "id", "hidden");
  trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_SRV, "id", "shown %s", "2");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(textOf(out[0]), "shown 1\r\n");
  EXPECT_EQ(out[1].substr(0, 6), "E SRV ");
  EXPECT_TRUE(trace.isTraced(SOCMNTRACE_L_WRN, SOCMNTRACE_G_USER3));
  EXPECT_FALSE(trace.isTraced(SOCMNTRACE_L_DEB, SOCMNTRACE_G_ALL));
}

// Both trace files live in the machine directory and are removed before each test; write emits
// numbered error lines.
class TraceFiles : public ::testing::Test {
 protected:
  std::string dir = plat::machine_dir();
  std::string f1 = dir + "/Kvr1.trc";
  std::string f2 = dir + "/Kvr2.trc";
  SOCmnTrace trace;

  void SetUp() override {
    plat::remove_file(f1);
    plat::remove_file(f2);
  }
  void write(int from, int to) {
    for (int i = from; i < to; ++i) trace.trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_OPC, "T", "line %d", i);
  }
};

TEST_F(TraceFiles, AlternateBetweenTwoFilesAtTheMaximumSize) {
  ASSERT_TRUE(plat::write_file_atomic(f2, "old content\r\n"));
  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 1000);
  EXPECT_TRUE(linesOf(f2).empty());  // both files start empty

  write(0, 256);  // first size check after 256 lines: far above 1000 bytes
  EXPECT_EQ(linesOf(f1).size(), 256u);
  write(256, 300);
  std::vector<std::string> second = linesOf(f2);
  ASSERT_EQ(second.size(), 44u);
  EXPECT_EQ(textOf(second.front()), "line 256");
  write(300, 512 + 10);  // the second file is full after its 256 lines: back to the first, emptied
  std::vector<std::string> first = linesOf(f1);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(textOf(first.front()), "line 512");
  EXPECT_EQ(linesOf(f2).size(), 256u);
}

TEST_F(TraceFiles, StayInTheOnlyFileAndKeepSmallFiles) {
  trace.setTraceFile(true, f1.c_str(), "", 1000);
  write(0, 256 + 3);
  std::vector<std::string> only = linesOf(f1);
  ASSERT_EQ(only.size(), 3u);
  EXPECT_EQ(textOf(only.front()), "line 256");
  EXPECT_FALSE(plat::file_exists(f2));

  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 1000000);
  write(0, 600);
  EXPECT_EQ(linesOf(f1).size(), 600u);  // below the maximum: no switch
  EXPECT_TRUE(linesOf(f2).empty());
}

// Any nonzero info mask brings the five header lines, with source id INFO at column 27, before the
// first traced line.
TEST_F(TraceFiles, WriteTheHeaderWhenTheInfoMaskIsSet) {
  trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0xF0000000, 0);
  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 1000000);
  write(0, 1);
  std::vector<std::string> lines = linesOf(f1);
  ASSERT_EQ(lines.size(), 6u);
  const char* header[] = {"Pelda OPC Kit", "Version 1.0.0 Build 1", "Server", "DA"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].substr(0, 6), "I ALL ");
    EXPECT_EQ(lines[i].substr(27, 5), "INFO ");
    EXPECT_EQ(textOf(lines[i]), header[i]);
  }
  EXPECT_TRUE(textOf(lines[4]) == "Debug" || textOf(lines[4]) == "Release");
  EXPECT_EQ(textOf(lines[5]), "line 0");
}

// The header appears when the info mask turns nonzero after the file opened, but only once;
// turning the mask off and on again adds nothing.
TEST_F(TraceFiles, WriteTheHeaderWhenTheInfoMaskComesBeforeAnyLine) {
  trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 1000000);
  EXPECT_TRUE(linesOf(f1).empty());  // info mask zero: no header
  trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 1, 0);
  EXPECT_EQ(linesOf(f1).size(), 5u);
  trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
  trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 1, 0);
  EXPECT_EQ(linesOf(f1).size(), 5u);  // only once, at the top
}

// Four threads write 300 distinctly numbered lines each; all 1200 must arrive whole in f1, which
// never reaches the maximum.
TEST_F(TraceFiles, SerialiseWritersOfSeveralThreads) {
  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 100000000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back([this, t] { write(t * 1000, t * 1000 + 300); });
  for (std::thread& w : writers) w.join();
  std::vector<std::string> lines = linesOf(f1);
  ASSERT_EQ(lines.size(), 1200u);
  std::set<std::string> texts;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.substr(0, 6), "E OPC ");
    texts.insert(textOf(l));
  }
  EXPECT_EQ(texts.size(), 1200u);  // every line whole and once
}

// A file that cannot be opened leaves file tracing enabled but closed, while debug output still
// gets every line. Disabling closes the file but keeps the configured names and size.
TEST_F(TraceFiles, GoOnWithoutAFileThatCannotBeOpened) {
  std::vector<std::string> out;
  trace.setDebugOutput([&](const SOCmnString& l) { out.push_back(l.str()); });
  trace.setTraceFile(true, (dir + "/no/such/folder/a.trc").c_str(), "", 1000);
  EXPECT_TRUE(trace.isTraceToFileEnabled());
  EXPECT_FALSE(trace.isTraceFileOpen());
  write(0, 3);
  EXPECT_EQ(out.size(), 3u);

  trace.setTraceFile(true, f1.c_str(), f2.c_str(), 1000);
  trace.enableTraceToFile(false);
  EXPECT_FALSE(trace.isTraceFileOpen());
  write(0, 1);
  EXPECT_TRUE(linesOf(f1).empty());
  EXPECT_EQ(trace.getTraceFile1(), f1.c_str());
  EXPECT_EQ(trace.getTraceFile2(), f2.c_str());
  EXPECT_EQ(trace.getTraceFileMaxSize(), 1000u);
}

}  // namespace
