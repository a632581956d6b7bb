// The parameter string and "SRVCOM.INI".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commlib/ini.h"
#include "commlib/modus.h"
#include "commlib/tests/test_context.h"
#include "platform/files.h"

namespace commlib {
namespace {

using testing::definition;

class WorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = plat::make_private_temp_dir("commlib-settings-"); }
  void TearDown() override { plat::remove_tree(folder_); }
  std::string folder_;
};

// Settings as one comparable text.
std::string describe(const Settings& s) {
  // Produces one string so a single comparison checks every field; "naked" and "tcp=host" appear
  // only when those flags are set.
  return "B" + std::to_string(s.configured_speed) + " A" + std::to_string(s.address) + " R" +
         std::to_string(s.attempts) + " 0:" + std::to_string(s.zero_bytes) + " Y" + std::to_string(s.priority_level) +
         (s.naked ? " naked" : "") + (s.tcp ? " tcp=" + s.tcp_host : "") + " PT" + std::to_string(s.tcp_port);
}

// Defaults: speed 9600, address 0, 3 attempts, no zero bytes, level 0, TCP port 21554.
const std::string kDefaults = "B9600 A0 R3 0:0 Y0 PT21554";

// One case lists several strings, parsed in order on the same context, to show which values carry
// over from one parse to the next.
struct ModusCase {
  const char* name;
  std::vector<std::string> strings;  // parsed in order on one context
  int result;                        // of the last parse
  std::string settings;
};

// In these cases a positive result is the number of switches seen, unknown ones included. A bad
// value yields minus that switch's position and stops the parse: in "/r 5 /b 192000 /a 3" the R
// value is kept, the result is -2 and A is never set. In the last two cases the string is cut at
// 107 characters. "/r 5" plus 100 blanks puts "/b" at positions 104-105, so the cut keeps "/b "
// without its value: the switch is still counted but B stays 9600.
const ModusCase kModusCases[] = {
    {"empty string: defaults", {""}, 0, kDefaults},
    {"speed and attempts", {"/b 19200 /r 5"}, 2, "B19200 A0 R5 0:0 Y0 PT21554"},
    {"six-digit B is bad; earlier switches stay", {"/r 5 /b 192000 /a 3"}, -2, "B9600 A0 R5 0:0 Y0 PT21554"},
    {"/Naked is the key NA", {"/Naked"}, 1, kDefaults},
    {"N with aked", {"-N aked"}, 1, "B9600 A0 R3 0:0 Y0 naked PT21554"},
    {"N with naked is bad", {"/N naked"}, -1, kDefaults},
    {"Y 3 clamps to 2", {"/y 3"}, 1, "B9600 A0 R3 0:0 Y2 PT21554"},
    {"Y -1: -1 is a switch", {"/y -1"}, 2, kDefaults},
    {"R and 0 clamp", {"/r 99 /0 9"}, 2, "B9600 A0 R15 0:4 Y0 PT21554"},
    {"A with three characters is bad", {"/a 123"}, -1, kDefaults},
    {"PT hexadecimal", {"/pt 0x10"}, 1, "B9600 A0 R3 0:0 Y0 PT16"},
    {"PT octal after a leading 0", {"/pt 010"}, 1, "B9600 A0 R3 0:0 Y0 PT8"},
    {"PT above 65535 is bad", {"/pt 70000"}, -1, kDefaults},
    {"IP selects TCP", {"-IP balance-1.example"}, 1, "B9600 A0 R3 0:0 Y0 tcp=balance-1.example PT21554"},
    {"a bad host still selects TCP", {"/ip bad_host!"}, -1, "B9600 A0 R3 0:0 Y0 tcp= PT21554"},
    {"values persist across parses", {"/b 19200 /r 5 /a 7 /n aked", "/r 2"}, 1, "B19200 A7 R2 0:0 Y0 naked PT21554"},
    {"IP sticky", {"/ip 127.0.0.1 /pt 4000", ""}, 0, "B9600 A0 R3 0:0 Y0 tcp=127.0.0.1 PT4000"},
    {"separators: commas, tabs, LF, CR", {"/b,19200\t/r\n5\r/a ,, 4"}, 3, "B19200 A4 R5 0:0 Y0 PT21554"},
    {"value without switch and second value ignored", {"19200 /r 5 7"}, 1, "B9600 A0 R5 0:0 Y0 PT21554"},
    {"unknown keys are ignored", {"/x foo /q"}, 2, kDefaults},
    {"B stored as given", {"/b 1234"}, 1, "B1234 A0 R3 0:0 Y0 PT21554"},
    {"cut at 107 characters: B inside", {"/r 5" + std::string(90, ' ') + "/b 19200"}, 2, "B19200 A0 R5 0:0 Y0 PT21554"},
    {"cut at 107 characters: B cut off", {"/r 5" + std::string(100, ' ') + "/b 19200"}, 2, "B9600 A0 R5 0:0 Y0 PT21554"},
};

TEST_F(WorkingFolder, ParseModusTable) {
  for (const ModusCase& c : kModusCases) {
    // A fresh context for each case keeps one case's settings from leaking into the next.
    Context ctx(definition(Flavour::Qtav));
    ctx.working_dir = folder_;
    int result = 0;
    for (const std::string& s : c.strings) result = parse_modus(ctx, s.c_str());
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(describe(ctx.settings), c.settings) << c.name;
  }
}

// The two speeds are what each flavour ends up with after parsing "/b 2400" with the given file in
// the working folder.
struct IniCase {
  const char* name;
  const char* file;  // nullptr: no file
  int qtav_speed;    // after "/b 2400"
  int tlq_speed;
};

// Only a key written exactly "BAUD" followed directly by '=' counts. A header matches when it
// begins with the section name, with or without brackets and in any case. The first key found
// wins. A value of 4800 or a value without digits leaves the switch value in place.
const IniCase kIniCases[] = {
    {"no file", nullptr, 2400, 2400},
    {"BAUD overrides the switch", "[qTAV communication lib]\nBAUD=19200\n", 19200, 2400},
    {"key without regard to case", "[qTAV communication lib]\nbaud=38400\n", 38400, 2400},
    {"blank before '=' is not the key", "[qTAV communication lib]\nBAUD =19200\n", 2400, 2400},
    {"4800 changes nothing", "[qTAV communication lib]\nBAUD=4800\n", 2400, 2400},
    {"comment lines", "[qTAV communication lib]\n  ; BAUD=19200\n\tBAUD=57600\n", 57600, 2400},
    {"section name as a prefix, any case", "[QTAV COMMUNICATION LIBRARY]\nBAUD=19200\n", 19200, 2400},
    {"the other library's section", "[TLQ communication lib]\nBAUD=19200\n", 2400, 19200},
    {"a line beginning with the section name enters it", "TLQ communication lib\nBAUD=38400\n", 2400, 38400},
    {"another section ends it", "[qTAV communication lib]\n[other]\nBAUD=19200\n", 2400, 2400},
    {"first key wins", "[qTAV communication lib]\nBAUD=19200\nBAUD=38400\n", 19200, 2400},
    {"blanks, tabs and CR around", "  [qTAV communication lib]  \r\n \t BAUD= 57600 \t\r\n", 57600, 2400},
    {"no digits", "[qTAV communication lib]\nBAUD=fast\n", 2400, 2400},
};

TEST_F(WorkingFolder, SrvcomIniTable) {
  for (const IniCase& c : kIniCases) {
    // The file is removed first, so a case without a file is not affected by the file from the
    // previous case.
    plat::remove_file(plat::join_path(folder_, "SRVCOM.INI"));
    if (c.file) {
      ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder_, "SRVCOM.INI"), c.file));
    }
    // Both flavours read the same file, and each one reacts only to its own section.
    for (Flavour f : {Flavour::Qtav, Flavour::Tlq}) {
      Context ctx(definition(f));
      ctx.working_dir = folder_;
      parse_modus(ctx, "/b 2400");
      EXPECT_EQ(ctx.settings.configured_speed, f == Flavour::Qtav ? c.qtav_speed : c.tlq_speed)
          << c.name << " (" << testing::flavour_name(f) << ")";
    }
  }
}

TEST_F(WorkingFolder, IniSpeedAppliesAfterABadValue) {
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder_, "SRVCOM.INI"), "[qTAV communication lib]\nBAUD=19200\n"));
  Context ctx(definition(Flavour::Qtav));
  ctx.working_dir = folder_;
  // The parse fails on the six-digit speed, yet the INI speed is still applied afterwards.
  EXPECT_LT(parse_modus(ctx, "/b 123456"), 0);
  EXPECT_EQ(ctx.settings.configured_speed, 19200);
}

TEST_F(WorkingFolder, IniValueIsCutAndLongLinesDoNotBreakTheReader) {
  std::string path = plat::join_path(folder_, "long.ini");
  // A 600-character value followed by another key checks both that the value is cut and that the
  // reader stays in step for the lines after it.
  ASSERT_TRUE(plat::write_file_atomic(path, "[s]\nKEY=" + std::string(600, 'v') + "\nOTHER=1\n"));
  auto value = ini_read_value(path, "s", "KEY");
  ASSERT_TRUE(value);
  EXPECT_LE(value->size(), 249u);
  EXPECT_EQ(ini_read_number(path, "s", "OTHER"), 1);
  EXPECT_FALSE(ini_read_value(path, "s", "MISSING"));
}

}  // namespace
}  // namespace commlib
