// The seven exports through dlopen: every path on libraries with the stand-in
// engine, and what needs no balance on the delivered, staged libraries.
// Each test loads copies of a library file (every copy is an instance of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "testsupport/child_process.h"

namespace {

// Resolves the seven exports of one library file by their plain names; any that is missing stays
// null. The pointers are usable only while lib keeps the file loaded.
struct Library {
  explicit Library(const std::string& path) {
    // A failed load is recorded here; complete() then reports the null pointers, and SetUp stops
    // the test.
    EXPECT_TRUE(lib.open(path)) << lib.error();
    open = lib.function<scale_open_fn>("_scale_open");
    close = lib.function<scale_close_fn>("_scale_close");
    write = lib.function<scale_write_fn>("_scale_write");
    read = lib.function<scale_read_fn>("_scale_read");
    command = lib.function<scale_command_fn>("_scale_command");
    pid = lib.function<scale_pid_fn>("_scale_pid");
    open_pid = lib.function<scale_open_pid_fn>("_scale_open_pid");
  }
  bool complete() const { return open && close && write && read && command && pid && open_pid; }

  // Reads the kept reply through the read export. A reply that does not fit (negative result) or
  // an empty one gives "".
  std::string kept_reply() {
    char buffer[2048];
    int n = read(0, buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Uses the length the command export reports. On an early failure that length is 0, or stays at
  // -1, and either gives "".
  std::string run(const std::string& text) {
    char reply[2048];
    int length = -1;
    command(0, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length);
    return std::string(reply, length > 0 ? static_cast<std::size_t>(length) : 0);
  }

  plat::DynLib lib;
  scale_open_fn open = nullptr;
  scale_close_fn close = nullptr;
  scale_write_fn write = nullptr;
  scale_read_fn read = nullptr;
  scale_command_fn command = nullptr;
  scale_pid_fn pid = nullptr;
  scale_open_pid_fn open_pid = nullptr;
};

// Loads copies of one library file (the parameter: its full path) from a
// private folder that is also the working folder.
class LibraryFixture : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test gets a fresh private folder as its working folder, where the libraries look for
  // SRVCOM.INI. The first copy is loaded from its sub-folder "a".
  void SetUp() override {
    folder_ = plat::make_private_temp_dir("commlib-exports-");
    old_dir_ = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(folder_));
    lib_ = load_copy("a");
    ASSERT_TRUE(lib_->complete());
  }
  // The library is unloaded first, because its file lies in the folder that is removed next.
  void TearDown() override {
    lib_.reset();
    plat::change_dir(old_dir_);
    plat::remove_tree(folder_);
  }

  std::string file_name() const { return plat::base_name(GetParam()); }
  // Matches both "Qtavlink.dll" and "StandInQtav.dll".
  bool is_qtav() const { return file_name().find("Qtav") != std::string::npos; }

  // Loads a copy of the library from the sub-folder `sub`.
  std::unique_ptr<Library> load_copy(const std::string& sub) {
    // Each copy keeps the original file name in a sub-folder of its own, so loading it gives a
    // separate instance with its own state.
    std::string dir = plat::join_path(folder_, sub);
    plat::make_dirs(dir);
    std::string path = plat::join_path(dir, file_name());
    EXPECT_TRUE(plat::copy_file(GetParam(), path));
    return std::make_unique<Library>(path);
  }

  std::string folder_;
  std::string old_dir_;
  std::unique_ptr<Library> lib_;
};

// "Qtavlink" for ".../Qtavlink.dll": the name of a test instance.
std::string library_label(const ::testing::TestParamInfo<std::string>& info) {
  // Cuts at the first '.', so "StandInQtav.dll" gives "StandInQtav".
  std::string name = plat::base_name(info.param);
  return name.substr(0, name.find('.'));
}

// The delivered libraries, whatever engine they carry: nothing here needs a balance.
class Delivered : public LibraryFixture {};
// A separate fixture, so that the open test below is instantiated for Qtavlink alone.
class DeliveredQtavlink : public LibraryFixture {};

// Reads the defined dynamic symbols with nm. Its third column is taken as the name, and lines with
// fewer columns fail the sscanf count and are skipped. If nm cannot start, the set is empty and
// the comparison fails. pclose must report a clean exit.
std::set<std::string> exported_names(const std::string& path) {
  std::set<std::string> names;
  std::FILE* nm = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (!nm) return names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char name[256];
    if (std::sscanf(line, "%*s %*s %255s", name) == 1) names.insert(name);
  }
  EXPECT_EQ(pclose(nm), 0);
  return names;
}

// An exact set: any extra exported symbol fails the test as well.
TEST_P(Delivered, OnlyTheSevenPlainNames) {
  EXPECT_EQ(exported_names(GetParam()), (std::set<std::string>{"_scale_open", "_scale_close", "_scale_write",
                                                               "_scale_read", "_scale_command", "_scale_pid",
                                                               "_scale_open_pid"}));
}

// Every call here returns before the engine is reached. Length 0 goes to session_write, which
// returns 0. A negative length comes back unchanged. Null pointers or a reply_size below 1 give
// SCALE_ERR_FAULT. None of these paths writes the reply or the length.
TEST_P(Delivered, PathsThatNeedNoBalance) {
  char reply[64] = "untouched";
  int length = 99;
  EXPECT_EQ(lib_->command(0, "", 0, reply, sizeof reply, &length), 0);
  EXPECT_EQ(lib_->command(0, "SI;D", -5, reply, sizeof reply, &length), -5);
  EXPECT_EQ(lib_->command(0, nullptr, 2, reply, sizeof reply, &length), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "SI;D", 4, nullptr, sizeof reply, &length), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "SI;D", 4, reply, sizeof reply, nullptr), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "SI;D", 4, reply, 0, &length), SCALE_ERR_FAULT);
  EXPECT_STREQ(reply, "untouched");
  EXPECT_EQ(length, 99);
  EXPECT_EQ(lib_->pid(4), 1);
  // With no open, the owner is still 0.
  EXPECT_EQ(lib_->open_pid(), 0);
  EXPECT_EQ(lib_->close(0), 0);
}

// (Tlqlink's open probes the line for 10 s before it gives up.)
TEST_P(DeliveredQtavlink, OpenWithoutTransport) {
  // The refused open is kept as "OPENSTAT" and the result, -16.
  EXPECT_EQ(lib_->open("NONE", ""), SCALE_ERR_BUSY);
  EXPECT_EQ(lib_->kept_reply(), "OPENSTAT-16");
}

TEST_P(Delivered, TwoCopiesShareNoState) {
  std::unique_ptr<Library> other = load_copy("b");
  ASSERT_TRUE(other->complete());
  // A command runs on one copy; the other copy's kept reply must stay empty.
  EXPECT_FALSE(lib_->run("SI;D").empty());
  EXPECT_EQ(other->kept_reply(), "");
}

INSTANTIATE_TEST_SUITE_P(Staged, Delivered,
                         ::testing::Values(std::string(PELDA_STAGE_BIN) + "/Qtavlink.dll",
                                           std::string(PELDA_STAGE_BIN) + "/Tlqlink.dll"),
                         library_label);

INSTANTIATE_TEST_SUITE_P(Staged, DeliveredQtavlink,
                         ::testing::Values(std::string(PELDA_STAGE_BIN) + "/Qtavlink.dll"), library_label);

// Every export path, on libraries with the stand-in engine.
class Exports : public LibraryFixture {};

// pid was never called, so the owner recorded at open is caller id 0 and open_pid reads 0.
TEST_P(Exports, OpenStatAndClose) {
  EXPECT_EQ(lib_->open("COM1", ""), 1);
  EXPECT_EQ(lib_->kept_reply(), "OPENSTAT1");
  EXPECT_EQ(lib_->open_pid(), 0);
  EXPECT_EQ(lib_->close(1), 0);
  EXPECT_EQ(lib_->open("NONE", ""), is_qtav() ? SCALE_ERR_BUSY : 3);
  EXPECT_EQ(lib_->kept_reply(), is_qtav() ? "OPENSTAT-16" : "OPENSTAT3");
  // A null port returns before the call lock is taken, so the kept reply is not set.
  EXPECT_EQ(lib_->open(nullptr, ""), SCALE_ERR_FAULT);
}

TEST_P(Exports, SecondOpenWithoutClose) {
  ASSERT_EQ(lib_->open("COM1", ""), 1);
  // Qtavlink refuses while its session is open; the stand-in TLQ engine reopens.
  EXPECT_EQ(lib_->open("COM1", ""), is_qtav() ? SCALE_ERR_BUSY : 1);
  EXPECT_EQ(lib_->kept_reply(), is_qtav() ? "OPENSTAT-16" : "OPENSTAT1");
}

// pid 7 makes 7 the owner at open. The same owner may open again, which closes and reopens the
// session. Caller 8 is refused and the owner stays 7. Only a close clears the owner, after which
// caller 8 opens and becomes the owner.
TEST_P(Exports, OwnerCheck) {
  EXPECT_EQ(lib_->pid(7), 1);
  ASSERT_EQ(lib_->open("COM1", ""), 1);
  EXPECT_EQ(lib_->open_pid(), 7);
  EXPECT_EQ(lib_->open("COM1", ""), 1);  // the same owner closes and reopens
  lib_->pid(8);
  EXPECT_EQ(lib_->open("COM1", ""), SCALE_ERR_BUSY);
  EXPECT_EQ(lib_->kept_reply(), "OPENSTAT-16");
  EXPECT_EQ(lib_->open_pid(), 7);
  lib_->close(1);
  EXPECT_EQ(lib_->open_pid(), 0);
  EXPECT_EQ(lib_->open("COM1", ""), 1);
  EXPECT_EQ(lib_->open_pid(), 8);
}

TEST_P(Exports, CommandLengthZeroAndNegative) {
  lib_->open("COM1", "");
  char reply[16] = "untouched";
  int length = 99;
  EXPECT_EQ(lib_->command(0, "", 0, reply, sizeof reply, &length), 0);
  // A negative length is returned as it is, and nothing runs or is written.
  EXPECT_EQ(lib_->command(0, "ZS", -5, reply, sizeof reply, &length), -5);
  EXPECT_STREQ(reply, "untouched");
  EXPECT_EQ(length, 99);
  EXPECT_EQ(lib_->write(0, "ZS", -3), -3);
}

TEST_P(Exports, ReplyTooLongAndExactFit) {
  lib_->open("COM1", "");
  char reply[64];
  int length = 99;
  // The reply is longer than the 19 bytes of room, so the call returns -reply_size, sets length 0
  // and puts a NUL at reply[0].
  EXPECT_EQ(lib_->command(0, "ZL;50", 5, reply, 20, &length), -20);  // 55 bytes
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reply[0], '\0');
  // "ZE;abc" + CR is 7 bytes: 7 leave no room for the NUL, 8 do.
  std::memset(reply, '#', sizeof reply);
  // With size 7 the room is 6. The read-back copies six bytes and returns -6, which becomes -7,
  // and then the NUL goes to reply[0].
  EXPECT_EQ(lib_->command(0, "ZE;abc", 6, reply, 7, &length), -7);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reply[0], '\0');
  EXPECT_EQ(reply[6], '#');  // nothing written at or beyond the buffer's end
  // With size 8 the room is 7, the whole 7-byte reply fits, and its NUL goes to reply[7].
  EXPECT_EQ(lib_->command(0, "ZE;abc", 6, reply, 8, &length), 7);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(std::string(reply), "ZE;abc\r");
}

TEST_P(Exports, NullPointersAndBadSizes) {
  lib_->open("COM1", "");
  char reply[16] = "untouched";
  int length = 99;
  EXPECT_EQ(lib_->command(0, nullptr, 2, reply, sizeof reply, &length), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "ZS", 2, nullptr, sizeof reply, &length), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "ZS", 2, reply, sizeof reply, nullptr), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->command(0, "ZS", 2, reply, 0, &length), SCALE_ERR_FAULT);
  // A negative reply_size is refused like 0.
  EXPECT_EQ(lib_->command(0, "ZS", 2, reply, -4, &length), SCALE_ERR_FAULT);
  EXPECT_STREQ(reply, "untouched");
  EXPECT_EQ(length, 99);
  EXPECT_EQ(lib_->write(0, nullptr, 4), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->read(0, nullptr, 4), SCALE_ERR_FAULT);
  EXPECT_EQ(lib_->read(0, reply, -1), SCALE_ERR_FAULT);
}

TEST_P(Exports, WriteAndReadSeparately) {
  lib_->open("COM1", "");
  std::string long_command = "ZE;" + std::string(3000, 'q');
  // The command is cut to kMaxCommand bytes before it runs, but write still returns the full 3003.
  EXPECT_EQ(lib_->write(0, long_command.data(), static_cast<int>(long_command.size())), 3003);
  EXPECT_EQ(lib_->write(0, "ZE;hello", 8), 8);
  char buffer[8];
  // The kept reply "ZE;hello\r" is 9 bytes. A read of 4 copies "ZE;h" and returns -4, and it
  // leaves the kept reply as it was.
  EXPECT_EQ(lib_->read(0, buffer, 4), -4);
  EXPECT_EQ(std::string(buffer, 4), "ZE;h");
  EXPECT_EQ(lib_->kept_reply(), "ZE;hello\r");
  // XB answers without a CR.
  EXPECT_EQ(lib_->run("XB"), "XB");
}

TEST_P(Exports, SettingsPersistAndIniInTheWorkingFolder) {
  // "/ip" sets the tcp field to 1.
  lib_->open("COM1", "/b 19200 /r 5 /ip 127.0.0.1");
  lib_->close(1);
  lib_->open("COM1", "/a 4");
  // Settings from the earlier open persist: the second open adds only the address 4 and keeps the
  // speed, the 5 and the host. The last field is the engine's line speed, which session_open sets
  // from the configured speed.
  EXPECT_EQ(lib_->run("ZS"), "ZS;19200;4;5;0;0;0;1;127.0.0.1;21554;19200\r");
  std::string section = is_qtav() ? "qTAV communication lib" : "TLQ communication lib";
  // The ini section name differs by flavour.
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder_, "SRVCOM.INI"), "[" + section + "]\nBaud=57600\n"));
  lib_->close(1);
  lib_->open("COM1", "/b 2400");
  // The Baud from SRVCOM.INI in the working folder wins over "/b 2400" on the command line.
  EXPECT_EQ(lib_->run("ZS"), "ZS;57600;4;5;0;0;0;1;127.0.0.1;21554;57600\r");
}

TEST_P(Exports, TwoCopiesShareNoState) {
  std::unique_ptr<Library> other = load_copy("b");
  ASSERT_TRUE(other->complete());
  lib_->pid(5);
  // "/n aked" sets the naked field, which shows as the 1 in lib's ZS reply.
  ASSERT_EQ(lib_->open("COM1", "/b 19200 /n aked"), 1);
  EXPECT_EQ(other->open_pid(), 0);
  EXPECT_EQ(other->kept_reply(), "");
  EXPECT_EQ(other->open("COM2", ""), 1);
  // The other copy shows only the defaults, none of lib's settings.
  EXPECT_EQ(other->run("ZS"), "ZS;9600;0;3;0;0;0;0;;21554;9600\r");
  EXPECT_EQ(lib_->run("ZS"), "ZS;19200;0;3;0;0;1;0;;21554;19200\r");
  other->pid(6);
  EXPECT_EQ(lib_->open_pid(), 5);
  // pid 6 came after the other copy's open, and the owner is recorded only at open, so it stays 0.
  EXPECT_EQ(other->open_pid(), 0);
  lib_->run("PO;a.pro");
  other->run("ZE;b");
  EXPECT_EQ(lib_->run("PC"), "PC");
  // Only lib ran PO, so only lib's PC succeeds; the other copy answers EF;P;PC.
  EXPECT_EQ(other->run("PC"), "EF;P;PC");
}

// Fendrel is looked for beside the library copy. Copy "a" has none, so ZF answers 0. Copy "f" gets
// Fendrel.dll beside it and answers 1 with the bitmap path.
TEST_P(Exports, FendrelBesideTheLibrary) {
  lib_->open("COM1", "");
  EXPECT_EQ(lib_->run("ZF"), "ZF;0\r");  // no Fendrel beside this copy
  std::unique_ptr<Library> with = load_copy("f");
  ASSERT_TRUE(plat::copy_file(FENDREL_PATH, plat::join_path(folder_, "f/Fendrel.dll")));
  ASSERT_EQ(with->open("COM1", ""), 1);
  std::string reply = with->run("ZF");
  ASSERT_EQ(reply.rfind("ZF;1;", 0), 0u) << reply;
  // The path is the reply minus "ZF;1;" (5 bytes) and the closing CR (1 byte).
  std::string bitmap = reply.substr(5, reply.size() - 6);
  EXPECT_EQ(plat::base_name(bitmap), "$srv1.bmp");
  EXPECT_TRUE(plat::is_directory(plat::dir_of(bitmap)));
  with->close(1);
  EXPECT_FALSE(plat::is_directory(plat::dir_of(bitmap)));  // the private folder goes with the module
  EXPECT_EQ(with->run("ZF"), "ZF;0\r");
}

// A library that runs from a copy in a folder of its own (the server's
// "Comm_Dll") finds Fendrel beside the running program.
TEST_P(Exports, FendrelBesideTheProgram) {
  // The library copy sits in program/Comm_Dll, and the probe program sits in program itself. The
  // probe runs as a child process and prints the ZF reply of the copy it is given, so "beside the
  // running program" means beside the probe.
  const std::string programFolder = plat::join_path(folder_, "program");
  const std::string copies = plat::join_path(programFolder, "Comm_Dll");
  ASSERT_TRUE(plat::make_dirs(copies));
  const std::string probe = plat::join_path(programFolder, "fendrel-probe");
  const std::string copy = plat::join_path(copies, file_name());
  ASSERT_TRUE(plat::copy_file(FENDREL_PROBE_EXE, probe));
  ASSERT_TRUE(plat::copy_file(GetParam(), copy));
  auto probeReply = [&] {
    testfix::ChildProcess child;
    if (!child.start(probe, {copy})) return std::string("not started");
    std::string line = child.readLine();
    // Strips the trailing newlines; a line of newlines only becomes empty, because npos + 1 is 0.
    line.erase(line.find_last_not_of('\n') + 1);
    // A non-zero exit adds "failed: " in front, so the mismatch message shows what the probe
    // printed.
    return child.wait() == 0 ? line : "failed: " + line;
  };
  EXPECT_EQ(probeReply(), "ZF;0");
  // Fendrel is placed beside the probe and not in Comm_Dll, so the second run has to find it
  // there.
  ASSERT_TRUE(plat::copy_file(FENDREL_PATH, plat::join_path(programFolder, "Fendrel.dll")));
  const std::string reply = probeReply();
  EXPECT_EQ(reply.rfind("ZF;1;", 0), 0u) << reply;
}

INSTANTIATE_TEST_SUITE_P(StandIn, Exports,
                         ::testing::Values(std::string(STAND_IN_DIR) + "/StandInQtav.dll",
                                           std::string(STAND_IN_DIR) + "/StandInTlq.dll"),
                         library_label);

}  // namespace

namespace {

// Against the library at THROWING_LIBRARY_PATH, open, close, write, read and command each return
// SCALE_ERR_FAULT. command still sets length 0 and a NUL at reply[0], while pid and open_pid still
// answer 1 and 0.
TEST(ExportsOfAThrowingEngine, EveryExportReturnsAnErrorCode) {
  Library lib(THROWING_LIBRARY_PATH);
  ASSERT_TRUE(lib.complete());
  EXPECT_EQ(lib.open("COM1", ""), SCALE_ERR_FAULT);
  EXPECT_EQ(lib.close(0), SCALE_ERR_FAULT);
  EXPECT_EQ(lib.write(0, "W", 1), SCALE_ERR_FAULT);
  char buffer[8];
  EXPECT_EQ(lib.read(0, buffer, sizeof buffer), SCALE_ERR_FAULT);
  char reply[8] = "xxxxxxx";
  int length = 5;
  EXPECT_EQ(lib.command(0, "W", 1, reply, sizeof reply, &length), SCALE_ERR_FAULT);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reply[0], '\0');
  EXPECT_EQ(lib.pid(3), 1);
  EXPECT_EQ(lib.open_pid(), 0);
}

}  // namespace
