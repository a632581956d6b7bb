// The communication unit on the fake scale library: library copies, taking
// commands, replies and the fatal rule, keep-alive and reopen on a real clock,
// the trace of a session, and what 200 units leave behind.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "server/tests/comms_unit_fixture.h"
#include "server/tests/fake_scale/board.h"
#include "testsupport/eventually.h"

namespace {

using fake_scale::Board;
using fake_scale::OpenStep;
using fake_scale::Reply;
using testfix::eventually;
using unittest::newTag;
using unittest::ProgramFolder;
using unittest::RecordingSink;
using unittest::TraceCapture;

// Short enough for many keep-alive and reopen turns per test.
constexpr std::uint32_t kShortWaitMs = 20;
// Long enough that no keep-alive or reopen comes within a test.
constexpr std::uint32_t kNoTurnMs = 600000;
// This is the upper bound for any wait on a unit's thread; with the short turn, tests end long
// before it.
constexpr int kWaitMs = 10000;

// Each test starts with a reset board, a private folder holding the fake library as
// "Qtavlink.dll", a trace capture and a shared sink.
class CommsUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Board::instance().reset();
    ASSERT_FALSE(folder_.path().empty());
    ASSERT_TRUE(folder_.add(FAKE_SCALE_PATH, "Qtavlink.dll"));
  }
  // Releasing a held command in TearDown lets a unit thread still inside the fake library return.
  void TearDown() override { Board::instance().release(); }

  std::unique_ptr<CommsUnit> makeUnit(const char* library = "Qtavlink.dll", std::uint32_t waitMs = kShortWaitMs,
                                      const char* name = "Scale1") {
    // The board records this open as the text "COM1|/b 9600". waitMs is the idle wait that paces
    // the keep-alive and reopen turns.
    return std::make_unique<CommsUnit>(name, "COM1", "/b 9600", library, sink_, folder_.path(), waitMs);
  }
  // A started unit with an open session.
  std::unique_ptr<CommsUnit> connectedUnit(std::uint32_t waitMs = kShortWaitMs) {
    auto unit = makeUnit("Qtavlink.dll", waitMs);
    unit->start();
    // This check uses EXPECT, so the unit is returned even when it never connected, and the
    // caller's later checks report the failure.
    EXPECT_TRUE(eventually([&] { return unit->isConnected(); }, kWaitMs));
    return unit;
  }
  Board& board() { return Board::instance(); }

  TraceCapture trace_;
  ProgramFolder folder_;
  RecordingSink sink_;
};

// ---- library copies ----

TEST_F(CommsUnitTest, TwoUnitsLoadTwoNumberedCopiesDeletedWithTheirUnits) {
  // Two units configured with the same library get separate copies in Comm_Dll, numbered 1 and 2
  // and with lower-cased names.
  auto first = makeUnit();
  auto second = makeUnit();
  EXPECT_EQ(first->getLibraryPath(), folder_.copy("qtavlink_1.dll"));
  EXPECT_EQ(second->getLibraryPath(), folder_.copy("qtavlink_2.dll"));
  // The mask keeps only the permission bits; the copies folder must be 0700.
  struct stat st{};
  ASSERT_EQ(stat(folder_.copies().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  first->start();
  second->start();
  // Both units must have called open with the configured port and mode.
  ASSERT_TRUE(board().waitCount("open", "COM1|/b 9600", 2, kWaitMs));
  ASSERT_TRUE(eventually([&] { return first->isConnected(); }, kWaitMs));
  ASSERT_EQ(first->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(1));

  // Each unit called its own copy: two instances, one command reached a balance.
  std::map<std::string, int> instanceOfCopy;
  // The map keeps each copy path with the library instance it opened under. Two entries with
  // different instances show that the two units loaded separate libraries.
  for (const auto& call : board().calls())
    if (call.what == "open") instanceOfCopy[call.module] = call.instance;
  ASSERT_EQ(instanceOfCopy.size(), 2u);
  EXPECT_NE(instanceOfCopy[folder_.copy("qtavlink_1.dll")], instanceOfCopy[folder_.copy("qtavlink_2.dll")]);
  int commands = 0;
  // Only the first unit was given "W", so every "W" call must come from its copy.
  for (const auto& call : board().calls()) {
    if (call.what != "command" || call.text != "W") continue;
    ++commands;
    EXPECT_EQ(call.module, folder_.copy("qtavlink_1.dll"));
  }
  EXPECT_EQ(commands, 1);

  // Destroying a unit deletes its copy at once, while the other copy stays until its own unit
  // goes.
  first.reset();
  EXPECT_EQ(plat::list_dir(folder_.copies()), std::vector<std::string>{"qtavlink_2.dll"});
  second.reset();
  EXPECT_TRUE(plat::list_dir(folder_.copies()).empty());
}

// Each case gives the configured name, the file placed in the folder and the expected copy. ".dll"
// is added when it is missing, lookup ignores case, and the copy is named from the lower-cased
// base name, e.g. "Scale.dll.v2" gives "scale_1.dll".
TEST_F(CommsUnitTest, LibraryNamesOfTheConfiguration) {
  const struct {
    const char* configured;
    const char* file;
    const char* copy;
  } cases[] = {
      {"Qtavlink.dll", "Qtavlink.dll", "qtavlink_1.dll"},
      {"QtavLink.DLL", "QtavLink.DLL", "qtavlink_1.dll"},
      {"Qtavlink", "Qtavlink.dll", "qtavlink_1.dll"},
      {"Scale.dll.v2", "Scale.dll.v2", "scale_1.dll"},
      // found without regard to case, as on Windows
      {"TLQLINK.DLL", "Tlqlink.dll", "tlqlink_1.dll"},
      {"scale", "SCALE.dll", "scale_1.dll"},
  };
  // Files pile up in the folder across cases, yet every copy gets number 1 because the previous
  // unit's copy was deleted when its scope ended.
  for (const auto& c : cases) {
    ASSERT_TRUE(folder_.add(FAKE_SCALE_PATH, c.file));
    board().reset();
    {
      auto unit = makeUnit(c.configured);
      EXPECT_EQ(unit->getLibraryPath(), folder_.copy(c.copy)) << c.configured;
      unit->start();
      EXPECT_TRUE(board().waitCount("open", "", 1, kWaitMs)) << c.configured;
      EXPECT_TRUE(eventually([&] { return unit->isConnected(); }, kWaitMs)) << c.configured;
    }
    EXPECT_TRUE(plat::list_dir(folder_.copies()).empty()) << c.configured;
  }
}

TEST_F(CommsUnitTest, MissingLibraryTracesOnceAndNeverCountsAsOpen) {
  // A name with a parent step ("../") is refused just like a missing file.
  for (const char* name : {"Missing.dll", "../Qtavlink.dll"}) {
    board().reset();
    const int before = trace_.count("Unable to find error");
    const int failedOpens = trace_.count("Could not open communication");
    auto unit = makeUnit(name);
    // Both traces come once each, at construction, before start.
    EXPECT_EQ(trace_.count("Unable to find error"), before + 1) << name;
    EXPECT_EQ(trace_.count("Could not access library functions"), before + 1) << name;
    unit->start();
    // Three or more failed opens show that the unit keeps retrying without a library, but it never
    // connects, refuses commands and reports close as false.
    EXPECT_TRUE(eventually([&] { return trace_.count("Could not open communication") >= failedOpens + 3; }))
        << name;
    EXPECT_FALSE(unit->isConnected()) << name;
    EXPECT_EQ(unit->sendCommand("W", newTag(), false), E_FAIL) << name;
    EXPECT_FALSE(unit->close()) << name;
    unit.reset();
    // The board saw no call at all, and the copies folder was never created.
    EXPECT_TRUE(board().calls().empty()) << name;
    EXPECT_FALSE(plat::file_exists(folder_.copies())) << name;
  }
  // Over the whole test, the missing file's full path is traced exactly once.
  EXPECT_EQ(trace_.count("Unable to find error '" + plat::join_path(folder_.path(), "Missing.dll") + "'"), 1);
}

TEST_F(CommsUnitTest, FileThatIsNoLibraryNeverOpens) {
  // A file with the right name but no library inside fails the same way, and its copy is still
  // removed when the unit goes.
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder_.path(), "Broken.dll"), "not a library"));
  auto unit = makeUnit("Broken.dll");
  EXPECT_EQ(trace_.count("Could not access library functions"), 1);
  unit->start();
  EXPECT_TRUE(eventually([&] { return trace_.count("Could not open communication") >= 3; }));
  EXPECT_FALSE(unit->isConnected());
  unit.reset();
  EXPECT_TRUE(plat::list_dir(folder_.copies()).empty());
}

// A copy left at number 1 is replaced without error. A freed number is reused (third takes 1), but
// a number still loaded by a living unit is skipped (fourth takes 3, not 2).
TEST_F(CommsUnitTest, CopyNumbersAreNeverSharedAndStaleFilesReplaced) {
  ASSERT_TRUE(plat::make_dirs(folder_.copies(), 0700));
  ASSERT_TRUE(plat::write_file_atomic(folder_.copy("qtavlink_1.dll"), "left by a crashed run"));
  auto first = makeUnit();
  auto second = makeUnit();
  EXPECT_EQ(first->getLibraryPath(), folder_.copy("qtavlink_1.dll"));
  EXPECT_EQ(trace_.count("Could not access library functions"), 0);
  first.reset();
  auto third = makeUnit();   // the number the first unit gave up
  auto fourth = makeUnit();  // not the second unit's, which is still loaded
  EXPECT_EQ(third->getLibraryPath(), folder_.copy("qtavlink_1.dll"));
  EXPECT_EQ(fourth->getLibraryPath(), folder_.copy("qtavlink_3.dll"));

  second->start();
  fourth->start();
  ASSERT_TRUE(eventually([&] { return second->isConnected() && fourth->isConnected(); }, kWaitMs));
  // (Busy while its keep-alive runs.)
  ASSERT_TRUE(eventually([&] { return second->sendCommand("W", newTag(), false) == S_OK; }, kWaitMs));
  ASSERT_TRUE(sink_.waitFor(1));
  // With no reply set, the board answers "W" with "W".
  EXPECT_EQ(sink_.results()[0].reply, "W");
  const auto calls = board().calls();
  // The one "W" call must come from the copy that the second unit loaded.
  const auto w = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.text == "W"; });
  ASSERT_NE(w, calls.end());
  EXPECT_EQ(w->module, folder_.copy("qtavlink_2.dll"));
}

// ---- taking commands ----

TEST_F(CommsUnitTest, SendCommandTable) {
  // Each case runs on its own unit with kNoTurnMs, so no keep-alive interferes. running is a
  // command held inside the library when the case's command is offered.
  const struct {
    const char* name;
    bool connected;
    const char* running;  // a command held inside the library, or none
    bool runningRaw;
    const char* command;
    bool raw;
    HRESULT expected;
  } cases[] = {
      {"disconnected", false, nullptr, false, "W", false, E_FAIL},
      {"idle", true, nullptr, false, "W", false, S_OK},
      {"empty command", true, nullptr, false, "", false, E_FAIL},
      {"busy with another command", true, "T", false, "W", false, CommsUnit::kBusy},
      {"joins the same read", true, "W", false, "W", false, S_OK},
      {"raw request while the same read runs", true, "W", false, "W", true, CommsUnit::kBusy},
      {"same raw request", true, "W", true, "W", true, CommsUnit::kBusy},
      {"read while the same raw request runs", true, "W", true, "W", false, CommsUnit::kBusy},
  };
  for (const auto& c : cases) {
    board().reset();
    RecordingSink sink;
    // One refused open leaves the unit disconnected, and with kNoTurnMs no reopen comes during the
    // case.
    if (!c.connected) board().queueOpens({OpenStep{-6}});
    CommsUnit unit("Scale1", "COM1", "", "Qtavlink.dll", sink, folder_.path(), kNoTurnMs);
    unit.start();
    ASSERT_TRUE(board().waitCount("open", "", 1, kWaitMs)) << c.name;
    ASSERT_TRUE(eventually([&] { return unit.isConnected() == c.connected; }, kWaitMs)) << c.name;

    SOCmnPointer<Tag> first = newTag();
    std::size_t results = 0;
    // The held command is accepted first and counts for the one result it gives after the release.
    if (c.running) {
      board().hold(c.running);
      ASSERT_EQ(unit.sendCommand(c.running, first, c.runningRaw), S_OK) << c.name;
      ASSERT_TRUE(board().waitHeld(kWaitMs)) << c.name;
      ++results;
    }
    // Only an identical non-raw read joins the running one (S_OK, no second send); any raw request
    // or different command while one runs is kBusy.
    EXPECT_EQ(unit.sendCommand(c.command, newTag(), c.raw), c.expected) << c.name;
    board().release();
    // Only a command accepted on an idle unit adds a result; a joined command adds none.
    if (!c.running && c.expected == S_OK) ++results;
    ASSERT_TRUE(sink.waitFor(results)) << c.name;
    unit.stop();

    // A joined or refused command is never sent; the running one keeps its requester.
    EXPECT_EQ(board().count("command"), static_cast<int>(results)) << c.name;
    ASSERT_EQ(sink.results().size(), results) << c.name;
    if (c.running) {
      // The single result goes to the first command's tag, even when a second request joined it.
      EXPECT_EQ(sink.results()[0].requester, first.get()) << c.name;
    }
  }
}

TEST_F(CommsUnitTest, AKeepAliveInTheLibraryMakesTheUnitBusy) {
  // The keep-alive holds the lock while its reply is on the way: a command
  // offered meanwhile is answered busy at once (the offering thread never
  // waits for the library), and the end of the keep-alive is reported. Its
  // reply closes the session (and no reopen succeeds), so a command offered
  // afterwards cannot be sent.
  board().queueOpens({OpenStep{1}, OpenStep{-6}, OpenStep{-6}, OpenStep{-6}, OpenStep{-6}, OpenStep{-6}});
  // "ED;I" is a fatal reply (see the reply table), so the keep-alive's answer closes the session.
  board().setReply("WS", Reply{"ED;I\r", Reply::kReplyLength});
  board().hold("WS");
  auto unit = connectedUnit();
  ASSERT_TRUE(board().waitHeld(kWaitMs));
  const int freedBefore = sink_.freed();
  // The answer is immediate even though the keep-alive is still held in the library.
  EXPECT_EQ(unit->sendCommand("W", newTag(), false), CommsUnit::kBusy);
  board().release();
  // After the release, the end of the keep-alive is counted by freed() and the session is lost;
  // the queued -6 opens keep it down.
  EXPECT_TRUE(eventually([&] { return sink_.freed() > freedBefore && !unit->isConnected(); }, kWaitMs));
  EXPECT_EQ(unit->sendCommand("W", newTag(), false), E_FAIL);
  unit.reset();
  // The refused "W" never reached the library, and the keep-alive's reply gave the sink no result.
  EXPECT_EQ(board().count("command", "W"), 0);
  EXPECT_TRUE(sink_.results().empty());
}

TEST_F(CommsUnitTest, StoppedUnitTakesNoCommand) {
  auto unit = connectedUnit(kNoTurnMs);
  // stop() leaves the session open but the unit takes no further command.
  ASSERT_TRUE(unit->stop());
  EXPECT_TRUE(unit->isConnected());
  EXPECT_EQ(unit->sendCommand("W", newTag(), false), E_FAIL);
  EXPECT_EQ(board().count("command"), 0);
}

// ---- replies ----

TEST_F(CommsUnitTest, RepliesAndTheFatalRule) {
  // Each row gives a reply, the text the sink must get (a final CR dropped), the library result,
  // the error code and whether the reply is fatal. The library result follows the reply length,
  // e.g. "W;S;+1.000;kg\r" gives 14, or -1 when the library throws. "ED;I" and a bare "ED;F" give
  // 400. "ED;F;n" is fatal from 300 upward: 311 and 300 are fatal, 299 is not.
  const struct {
    const char* command;
    Reply reply;
    const char* text;
    int result;
    int errorCode;
    bool fatal;
  } cases[] = {
      {"W", {"W;S;+1.000;kg\r", Reply::kReplyLength}, "W;S;+1.000;kg", 14, 0, false},
      {"SD;R", {"SD", Reply::kReplyLength}, "SD", 2, 0, false},  // first group: no CR
      {"SD;R", {"ED;F;311", Reply::kReplyLength}, "ED;F;311", 8, 311, true},
      {"W", {"ED;I\r", Reply::kReplyLength}, "ED;I", 5, 400, true},
      {"W", {"ED;F\r", Reply::kReplyLength}, "ED;F", 5, 400, true},
      {"W", {"ED;F;311\r", Reply::kReplyLength}, "ED;F;311", 9, 311, true},
      {"W", {"ED;F;300\r", Reply::kReplyLength}, "ED;F;300", 9, 300, true},
      {"W", {"ED;F;299\r", Reply::kReplyLength}, "ED;F;299", 9, 299, false},
      {"W", {"EF;T;P\r", Reply::kReplyLength}, "EF;T;P", 7, 0, false},
      {"W", {"\r", Reply::kReplyLength}, "", 1, 0, false},
      {"W", {"", 0}, "", 0, 0, false},
      {"W", {"", -7, false}, "", -7, 0, false},
      {"W", {"", 0, true, true}, "", -1, 0, false},  // the library throws
  };
  for (const auto& c : cases) {
    board().reset();
    board().setReply(c.command, c.reply);
    RecordingSink sink;
    CommsUnit unit("Scale1", "COM1", "", "Qtavlink.dll", sink, folder_.path(), kShortWaitMs);
    unit.start();
    ASSERT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs)) << c.text;
    SOCmnPointer<Tag> tag = newTag();
    ASSERT_EQ(unit.sendCommand(c.command, tag, false), S_OK) << c.text;
    ASSERT_TRUE(sink.waitFor(1)) << c.text;
    const unittest::Result r = sink.results()[0];
    EXPECT_EQ(r.device, "Scale1");
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.reply, c.text);
    EXPECT_EQ(r.libraryResult, c.result) << c.text;
    EXPECT_EQ(r.errorCode, c.errorCode) << c.text;
    EXPECT_EQ(r.requester, tag.get());
    // A fatal reply must lead to a close, a second open and a new connection.
    if (c.fatal) {
      // Lost at once, closed after the result, reopened by a later turn.
      EXPECT_FALSE(unit.isConnected() && board().count("open") == 1) << c.text;
      EXPECT_TRUE(board().waitCount("close", "", 1, kWaitMs)) << c.text;
      EXPECT_TRUE(board().waitCount("open", "", 2, kWaitMs)) << c.text;
      EXPECT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs)) << c.text;
    } else {
      // A reply that is not fatal leaves the session open with no close at all.
      EXPECT_TRUE(unit.isConnected()) << c.text;
      EXPECT_EQ(board().count("close"), 0) << c.text;
    }
  }
}

// Even when close returns -1 after a fatal reply, the unit opens again, and the flag set
// beforehand reads 0 after the reopen.
TEST_F(CommsUnitTest, RefusedCloseAfterAFatalReplyStillReopens) {
  board().setReply("W", Reply{"ED;I\r", Reply::kReplyLength});
  board().setCloseResult(-1);
  auto unit = connectedUnit();
  unit->setCmdActive(1);
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(1));
  EXPECT_TRUE(board().waitCount("close", "", 1, kWaitMs));
  EXPECT_TRUE(board().waitCount("open", "", 2, kWaitMs));
  EXPECT_TRUE(eventually([&] { return unit->isConnected(); }, kWaitMs));
  EXPECT_EQ(unit->isCmdActive(), 0);
  // The reopened session carries the next command normally.
  board().setReply("W", Reply{"W;S\r", Reply::kReplyLength});
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(2));
  EXPECT_EQ(sink_.results()[1].reply, "W;S");
}

// ---- keep-alive and reopen ----

TEST_F(CommsUnitTest, IdleSessionSendsWSAndItsReplyReachesNoTag) {
  // An idle session sends "WS" at least three times without a close or reopen, and those replies
  // never reach the sink.
  auto unit = connectedUnit();
  EXPECT_TRUE(board().waitCount("command", "WS", 3, kWaitMs));
  EXPECT_TRUE(unit->isConnected());
  EXPECT_EQ(board().count("close"), 0);
  EXPECT_EQ(board().count("open"), 1);
  EXPECT_TRUE(sink_.results().empty());
}

TEST_F(CommsUnitTest, ErrorReplyToTheKeepAliveClosesAndTheNextTurnReopens) {
  // An "EF" reply, not fatal as a command's reply, closes the session when it answers the
  // keep-alive.
  board().setReply("WS", Reply{"EF;T;P\r", Reply::kReplyLength});
  auto unit = connectedUnit();
  EXPECT_TRUE(board().waitCount("close", "", 1, kWaitMs));
  EXPECT_TRUE(board().waitCount("open", "", 2, kWaitMs));
  EXPECT_GE(trace_.count("Device communication closed"), 1);
  EXPECT_TRUE(sink_.results().empty());
}

// Error replies that follow each other without pause for the idle wait
// make the unit ask with the keep-alive at once; a dead link is then lost
// (the command's result fatal), a live one goes on.
TEST_F(CommsUnitTest, ErrorRepliesWithoutPauseAreCheckedWithTheKeepAlive) {
  constexpr std::uint32_t kIdleMs = 1000;
  // In the first pass the keep-alive "WS" gets an error too, so the link is dead; in the second
  // pass "WS" keeps the board's plain reply.
  for (const bool linkAnswers : {false, true}) {
    SCOPED_TRACE(linkAnswers ? "the link answers" : "the link is dead");
    board().reset();
    board().setReply("W", Reply{"EF;T;W\r", Reply::kReplyLength, true, false, 250});
    if (!linkAnswers) board().setReply("WS", Reply{"EF;T;WS\r", Reply::kReplyLength});
    RecordingSink sink;
    CommsUnit unit("Scale1", "COM1", "", "Qtavlink.dll", sink, folder_.path(), kIdleMs);
    unit.start();
    ASSERT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs));
    int lostAt = 0;
    // Up to twelve "W" commands are sent, stopping at the first result with a nonzero error code;
    // at least one "WS" must come between them.
    for (std::size_t sent = 1; sent <= 12 && lostAt == 0; ++sent) {
      ASSERT_EQ(unit.sendCommand("W", newTag(), false), S_OK);
      ASSERT_TRUE(sink.waitFor(sent));
      if (sink.results().back().errorCode != 0) lostAt = static_cast<int>(sent);
    }
    EXPECT_GE(board().count("command", "WS"), 1);
    if (linkAnswers) {
      EXPECT_EQ(lostAt, 0);
      EXPECT_EQ(board().count("close"), 0);
      EXPECT_TRUE(unit.isConnected());
    } else {
      // The loss may not come on the first command, and the command's result carries 400.
      EXPECT_GT(lostAt, 1) << "asked before the idle wait had passed";
      EXPECT_EQ(sink.results().back().errorCode, 400);
      EXPECT_TRUE(board().waitCount("close", "", 1, kWaitMs));
      EXPECT_TRUE(board().waitCount("open", "", 2, kWaitMs));
    }
  }
}

// The keep-alive's own command without an answer for the idle wait needs
// no second asking.
TEST_F(CommsUnitTest, KeepAliveCommandsWithoutAnswerLoseTheLinkWithoutAskingAgain) {
  board().setReply("WS", Reply{"EF;T;WS\r", Reply::kReplyLength, true, false, 250});
  RecordingSink sink;
  CommsUnit unit("Scale1", "COM1", "", "Qtavlink.dll", sink, folder_.path(), 1000);
  unit.start();
  ASSERT_TRUE(eventually([&] { return unit.isConnected(); }, kWaitMs));
  std::size_t sent = 0;
  // "WS" is sent as the command itself until one result has a nonzero error code. The equal counts
  // below show the unit added no "WS" of its own, and no keep-alive trace appears.
  while (sent < 12 && (sent == 0 || sink.results().back().errorCode == 0)) {
    ASSERT_EQ(unit.sendCommand("WS", newTag(), false), S_OK);
    ASSERT_TRUE(sink.waitFor(++sent));
  }
  EXPECT_EQ(sink.results().back().errorCode, 400);
  EXPECT_EQ(board().count("command", "WS"), static_cast<int>(sent));
  EXPECT_EQ(trace_.count("keep-alive sent"), 0);
}

TEST_F(CommsUnitTest, FailedOpensAreRetried) {
  // A refusal, a fault inside the library and the handle 0 (an open session).
  board().queueOpens({OpenStep{-6}, OpenStep{1, true}, OpenStep{-16}, OpenStep{0}});
  auto unit = makeUnit();
  unit->start();
  ASSERT_TRUE(board().waitCount("open", "", 4, kWaitMs));
  EXPECT_TRUE(eventually([&] { return unit->isConnected(); }, kWaitMs));
  EXPECT_EQ(board().count("open"), 4);
  // The throw is traced as an exception once, and all three failures as failed opens.
  EXPECT_EQ(trace_.count(": Exception during scale_open"), 1);
  EXPECT_EQ(trace_.count("Could not open communication"), 3);
  unit.reset();
  // Destroying the unit closes the session with the handle "0" that the successful open returned.
  EXPECT_EQ(board().calls().back().what, "close");
  EXPECT_EQ(board().calls().back().text, "0");
}

TEST_F(CommsUnitTest, StaleReplyBufferNeverClosesTheSession) {
  // The command's error reply stays in the buffer; the keep-alive's library
  // call then fails without writing a reply.
  board().setReply("W", Reply{"ED;F;42\r", Reply::kReplyLength});
  board().setReply("WS", Reply{"", -1, false});
  auto unit = connectedUnit();
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(1));
  // 42 is below the fatal range, so the session stays open.
  EXPECT_EQ(sink_.results()[0].errorCode, 42);
  const int keepAlives = board().count("command", "WS");
  // Three more keep-alives pass without a close, so the earlier error reply left in the buffer is
  // never read as theirs.
  EXPECT_TRUE(board().waitCount("command", "WS", keepAlives + 3, kWaitMs));
  EXPECT_EQ(board().count("close"), 0);
  EXPECT_TRUE(unit->isConnected());
}

// ---- trace and lifetime ----

TEST_F(CommsUnitTest, TraceOfOneSession) {
  // kNoTurnMs keeps keep-alive lines out of the trace. The expected lines must appear in this
  // order, but other lines may lie between them.
  auto unit = connectedUnit(kNoTurnMs);
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(1));
  unit.reset();
  const std::vector<std::string> expected = {
      "CommsUnit::work|Starting work...",
      "Scale1->UNIT::open|Try to open communication for Scale1 on COM1 with modus /b 9600",
      "Scale1->UNIT::open|Communication opened for Scale1 on COM1 with modus /b 9600",
      "Scale1->UNIT::setLayerState|State = UNIT_IDLE",
      "Scale1->UNIT::setLayerState|State = UNIT_SENDING_RECEIVING",
      "Scale1->UNIT::sendCommand|Command W sent; the respone: W",
      "Scale1->UNIT::setLayerState|State = UNIT_IDLE",
      "Scale1->UNIT::setLayerState|State = UNIT_DISCONNECTED",
      "Scale1->UNIT::close|Device communication closed",
  };
  const std::vector<std::string> lines = trace_.lines();
  auto at = lines.begin();
  for (const std::string& line : expected) {
    // The search starts at the previous match itself, so the two "State = UNIT_IDLE" entries need
    // the distinct lines between them to match separate trace lines.
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing, or out of order: " << line;
  }
}

// A reply's control bytes reach the trace escaped, each line one line.
TEST_F(CommsUnitTest, ControlBytesOfAReplyAreTracedEscaped) {
  // The reply holds an escape byte, a backslash and a line feed before its final CR.
  board().setReply("W", Reply{"W;\x1B\\N\n1\r", Reply::kReplyLength});
  auto unit = connectedUnit(kNoTurnMs);
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(sink_.waitFor(1));
  // The sink gets the bytes unchanged apart from the dropped CR. The trace shows the escape byte
  // as \x1B, the backslash doubled and the line feed as \n.
  EXPECT_EQ(sink_.results()[0].reply, "W;\x1B\\N\n1");
  EXPECT_EQ(trace_.count("Command W sent; the respone: W;\\x1B\\\\N\\n1"), 1);
}

TEST_F(CommsUnitTest, DestroyingAUnitLetsTheRunningCommandFinish) {
  board().setReply("W", Reply{"W;S\r", Reply::kReplyLength, true, false, 300});
  auto unit = connectedUnit(kNoTurnMs);
  ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK);
  ASSERT_TRUE(board().waitCount("command", "W", 1, kWaitMs));
  // The destructor waits for the running command, so its result is already in the sink when reset
  // returns; close is then the last call and the copy is gone.
  unit.reset();  // while the library is inside the command
  ASSERT_EQ(sink_.results().size(), 1u);
  EXPECT_EQ(sink_.results()[0].reply, "W;S");
  const auto calls = board().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().what, "close");
  EXPECT_TRUE(plat::list_dir(folder_.copies()).empty());
}

std::size_t entries(const std::string& folder) { return plat::list_dir(folder).size(); }

// This counts occurrences of the folder path in the process's memory map; 0 means no copy from
// that folder is still mapped.
std::size_t mappingsOf(const std::string& folder) {
  const std::string maps = plat::read_file("/proc/self/maps").value_or("");
  std::size_t n = 0;
  for (std::size_t at = maps.find(folder); at != std::string::npos; at = maps.find(folder, at + 1)) ++n;
  return n;
}

TEST_F(CommsUnitTest, TwoHundredUnitsLeaveNothingBehind) {
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  // Each unit opens, runs one command and is destroyed at the end of its iteration, so the shared
  // sink holds i + 1 results.
  for (int i = 0; i < 200; ++i) {
    auto unit = makeUnit("Qtavlink.dll", kNoTurnMs);
    unit->start();
    ASSERT_TRUE(eventually([&] { return unit->isConnected(); }, kWaitMs)) << i;
    ASSERT_EQ(unit->sendCommand("W", newTag(), false), S_OK) << i;
    ASSERT_TRUE(sink_.waitFor(static_cast<std::size_t>(i) + 1)) << i;
  }
  EXPECT_EQ(board().count("command", "W"), 200);
  EXPECT_EQ(board().count("close"), 200);
  // After 200 full lifetimes, the process has as many threads and descriptors as before, and no
  // copy is left mapped or on disk.
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(mappingsOf(folder_.copies()), 0u);
  EXPECT_TRUE(plat::list_dir(folder_.copies()).empty());
}

}  // namespace
