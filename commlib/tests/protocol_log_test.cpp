// The protocol log in both flavours, against golden files with the times masked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "commlib/protocol_log.h"
#include "commlib/session.h"
#include "commlib/tests/test_context.h"
#include "platform/files.h"

namespace commlib {
namespace {

using testing::definition;

// Runs once for each Flavour. Each test gets a new private folder as the context's working
// directory, so log files land there and can be read back or listed.
class ProtocolLogTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    folder_ = plat::make_private_temp_dir("commlib-log-");
    ctx_ = std::make_unique<Context>(definition(GetParam()));
    ctx_->working_dir = folder_;
  }
  void TearDown() override {
    // The context is reset before remove_tree, so it is gone before its working folder is deleted.
    ctx_.reset();
    plat::remove_tree(folder_);
  }

  std::string run(const std::string& command) {
    char reply[2048];
    int length = 0;
    // Only the length bytes that session_command reports are kept, because the reply buffer is not
    // expected to be terminated.
    session_command(*ctx_, command.data(), static_cast<int>(command.size()), reply, sizeof reply, &length);
    return std::string(reply, static_cast<std::size_t>(length));
  }
  std::string file(const std::string& name) { return plat::read_file(plat::join_path(folder_, name)).value_or("<none>"); }
  bool exists(const std::string& name) { return plat::file_exists(plat::join_path(folder_, name)); }

  std::string folder_;
  std::unique_ptr<Context> ctx_;
};

// Dates, clock times and elapsed times replaced by fixed marks.
std::string masked(const std::string& text) {
  // The elapsed-time comment must be masked first. The later bare hh:mm:ss pattern would otherwise
  // match inside it and leave a different mark.
  std::string out = std::regex_replace(text, std::regex(R"(/\*[ \d]\d:\d\d:\d\d\.\d\d\d \*/)"), "/*h:mm:ss.mmm */");
  out = std::regex_replace(out, std::regex(R"(\d\d/\d\d/\d\d)"), "MM/DD/YY");
  return std::regex_replace(out, std::regex(R"(\d\d:\d\d:\d\d)"), "hh:mm:ss");
}

std::string golden(const std::string& name) {
  // PELDA_SOURCE_DIR must come from the build. A missing golden file yields a text that never
  // equals a real log.
  return plat::read_file(std::string(PELDA_SOURCE_DIR) + "/commlib/tests/golden/" + name).value_or("<missing golden>");
}

TEST_P(ProtocolLogTest, GoldenFile) {
  // The log is opened under one session that is then closed and opened again; after PC, a command
  // should no longer reach the file. The commands test quotes, backslashes, control characters and
  // an overlong command text.
  session_open(*ctx_, "COM1", "/b 19200");
  EXPECT_EQ(run("PO;\"proto.pro\""), "PO");
  EXPECT_EQ(run("w"), "EF;U;W\r");
  run("ZE;\"say \\\"hi\\\" \\\\ there\"");
  run("ZE;x\ry\nz");
  run("ZE;a rather long command text that passes column 45 of the line");
  session_close(*ctx_);
  session_open(*ctx_, "COM1", "");
  EXPECT_EQ(run("PC"), "PC");
  run("ZE;not logged");
  std::string name = GetParam() == Flavour::Qtav ? "qtav_log.txt" : "tlq_log.txt";
  EXPECT_EQ(masked(file("proto.pro")), golden(name));
}

TEST_P(ProtocolLogTest, OnlyPlainFileNamesInTheWorkingFolder) {
  // Each name contains a separator or a parent reference, is absolute, or is empty. Each is
  // refused with EF;P;PO and leaves the log inactive.
  for (const char* name : {"../escape.pro", "/tmp/abs.pro", "sub/x.pro", "", "..", "a\\b.pro"}) {
    EXPECT_EQ(run(std::string("PO;") + name), "EF;P;PO") << name;
    EXPECT_FALSE(ctx_->log.active) << name;
  }
  EXPECT_FALSE(plat::file_exists(plat::join_path(plat::dir_of(folder_), "escape.pro")));
  // Nothing may be created in the folder or one level above it.
  EXPECT_EQ(plat::list_dir(folder_).size(), 0u);
  // With no log open, PC is refused as well.
  EXPECT_EQ(run("PC"), "EF;P;PC");
}

TEST_P(ProtocolLogTest, SecondPoSwitchesFiles) {
  // two.pro already holds text, so whether the second PO appends or truncates shows at the start
  // of the file.
  plat::write_file_atomic(plat::join_path(folder_, "two.pro"), "old content\n");
  run("PO;one.pro");
  run("ZE;1");
  run("PO;two.pro");
  run("ZE;2");
  run("PC");
  bool qtav = GetParam() == Flavour::Qtav;
  // Qtavlink leaves the first file without a close line; Tlqlink closes it.
  EXPECT_EQ(file("one.pro").find("close();") != std::string::npos, !qtav);
  // Qtavlink appends to an existing file; Tlqlink truncates it.
  EXPECT_EQ(file("two.pro").rfind("old content", 0) == 0, qtav);
  EXPECT_NE(file("two.pro").find("command(\"ZE;2\",\"ZE*\");"), std::string::npos);
}

TEST_P(ProtocolLogTest, UnwritableLogFailsNoCommand) {
  run("PO;gone.pro");
  plat::remove_file(plat::join_path(folder_, "gone.pro"));
  // The log file is replaced by a folder of the same name, so later log writes cannot go through.
  // The command must still get its normal reply.
  ASSERT_TRUE(plat::make_dirs(plat::join_path(folder_, "gone.pro")));  // now a folder
  EXPECT_EQ(run("ZE;still"), "ZE;still\r");
}

// The name generator makes each Flavour's flavour_name the test-name suffix.
INSTANTIATE_TEST_SUITE_P(BothFlavours, ProtocolLogTest, ::testing::Values(Flavour::Qtav, Flavour::Tlq),
                         [](const auto& p) { return std::string(testing::flavour_name(p.param)); });

class TracklogTest : public ProtocolLogTest {};

TEST_P(TracklogTest, AutomaticStartAtOpen) {
  // This ini has the key only in a comment and in lower case, so no log starts. The second ini has
  // the upper-case key inside an ordinary line, which is enough.
  plat::write_file_atomic(plat::join_path(folder_, "tracklog.ini"), "; PROTOCOL=ON\n[log]\nprotocol=on\n");
  session_open(*ctx_, "COM1", "");
  EXPECT_FALSE(exists("tracklog.pro"));  // comment and lower case do not count
  session_close(*ctx_);
  plat::write_file_atomic(plat::join_path(folder_, "tracklog.ini"), "; off\nx PROTOCOL=ON y\n");
  session_open(*ctx_, "COM1", "/b 38400");
  run("ZE;1");
  std::string log = masked(file("tracklog.pro"));
  // The header must show the masked start stamp, open(), the baud rate from the open options and
  // the elapsed-time mark before the first command.
  EXPECT_EQ(log.substr(0, log.find("command(")),
            "/* Start: MM/DD/YY,  hh:mm:ss */\nopen();\n/* Baudrate = 38400\n *//*h:mm:ss.mmm */ ");
}

// Only Qtavlink's engine starts the log automatically.
INSTANTIATE_TEST_SUITE_P(Qtav, TracklogTest, ::testing::Values(Flavour::Qtav));

TEST(TraceLine, CutAndIgnoredFormats) {
  std::string folder = plat::make_private_temp_dir("commlib-trace-");
  {
    Context ctx(definition(Flavour::Qtav));
    ctx.working_dir = folder;
    // The log is started directly, without a session.
    ASSERT_TRUE(protocol_log_start(ctx, "t.pro"));
    trace_line(ctx, "%s", std::string(500, 'a').c_str());
    const std::string long_format = std::string(160, 'b') + "%d";
    trace_line(ctx, long_format.c_str(), 1);  // formats of 150 characters or more are ignored
    trace_line(ctx, "%s", std::string(160, 'c').c_str());
    std::string log = plat::read_file(plat::join_path(folder, "t.pro")).value_or("");
    // Drops everything up to and including "open();\n", which is 8 characters, so only trace
    // output remains.
    std::string tail = log.substr(log.find("open();\n") + 8);
    // Worked through: the 500 'a' characters are cut to 203, and the 160-'b' format is dropped
    // whole. The 160 'c' characters passed as an argument rather than a format are kept. No line
    // breaks separate the traces.
    EXPECT_EQ(tail, std::string(203, 'a') + std::string(160, 'c'));
  }
  // ctx left scope with the block above, so the folder is removed after the context is gone.
  plat::remove_tree(folder);
}

}  // namespace
}  // namespace commlib
