// The export bodies on in-process contexts, with a recording engine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commlib/scale_api.h"
#include "commlib/session.h"
#include "commlib/tests/test_context.h"
#include "platform/files.h"

namespace commlib {
namespace {

// An engine that records what the framework hands it.
struct Recorder : ContextExtension {
  std::vector<std::string> calls;
  std::string last_command;  // the bytes given, with the NUL behind them
  // Returned from the open entry; tests overwrite it to make open fail.
  int open_result = 1;
};

// Every entry below reaches the same Recorder through the context, so all calls made on one
// context land in one list.
Recorder& recorder(Context& ctx) { return extension<Recorder>(ctx.engine); }

// Entries in table order: speed, open, close, command. Reading the reply is left to the
// framework's read_back.
const EngineTable kRecordingEngine{
    [](Context& ctx, int baud) { recorder(ctx).calls.push_back("speed " + std::to_string(baud)); },
    [](Context& ctx, const char* port) {
      recorder(ctx).calls.push_back(std::string("open ") + port);
      return recorder(ctx).open_result;
    },
    [](Context& ctx) {
      recorder(ctx).calls.push_back("close");
      return 0;
    },
    [](Context& ctx, char* bytes, int length) {
      // Copies length+1 bytes, so the NUL check in the tests depends on the framework placing a
      // NUL right after the length bytes it passes in.
      recorder(ctx).last_command.assign(bytes, static_cast<std::size_t>(length) + 1);
      // The command, without its NUL, is echoed as the reply, and its length is returned as the
      // command's result.
      ctx.reply.set(std::string(bytes, static_cast<std::size_t>(length)));
      return ctx.reply.length();
    },
    read_back,
};

// This section name is the one the SRVCOM.INI written in the first test must match.
const LibraryDefinition kRecordingLibrary{"Recording", Flavour::Qtav, "qTAV communication lib", &kRecordingEngine};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = plat::make_private_temp_dir("commlib-session-");
    // Each test gets its own empty folder, so only an SRVCOM.INI written by that test is read.
    ctx_.working_dir = folder_;
  }
  void TearDown() override { plat::remove_tree(folder_); }
  std::vector<std::string>& calls() { return recorder(ctx_).calls; }

  std::string folder_;
  Context ctx_{kRecordingLibrary};
};

TEST_F(SessionTest, OpenHandsTheConfiguredSpeedToTheEngineFirst) {
  // BAUD=38400 from the INI beats /b 19200, and the speed is handed to the engine before the port
  // is opened.
  ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder_, "SRVCOM.INI"), "[qTAV communication lib]\nBAUD=38400\n"));
  EXPECT_EQ(session_open(ctx_, "COM4", "/b 19200"), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"speed 38400", "open COM4"}));
  EXPECT_EQ(ctx_.session.handle, 1);
}

TEST_F(SessionTest, PriorityClassFollowsTheLevelAtEveryOpen) {
  // The level is read from the parameter string on each open: /y 1 gives High and /y 0 gives
  // Normal.
  session_open(ctx_, "COM1", "/y 1");
  EXPECT_EQ(ctx_.priority, PriorityClass::High);
  session_close(ctx_);
  session_open(ctx_, "COM1", "/y 0");
  EXPECT_EQ(ctx_.priority, PriorityClass::Normal);
}

TEST_F(SessionTest, FailedOpenRecordsNothing) {
  recorder(ctx_).open_result = SCALE_ERR_NO_ANSWER;
  session_pid(ctx_, 3);
  // The engine's error code is passed straight back, and no handle or owner pid is kept.
  EXPECT_EQ(session_open(ctx_, "COM1", ""), SCALE_ERR_NO_ANSWER);
  EXPECT_EQ(ctx_.session.handle, -1);
  EXPECT_EQ(session_open_pid(ctx_), 0);
  EXPECT_EQ(ctx_.reply.text(), "OPENSTAT-6");
}

TEST_F(SessionTest, SameOwnerClosesBeforeReopening) {
  session_pid(ctx_, 9);
  session_open(ctx_, "COM1", "");
  session_open(ctx_, "COM2", "");
  // The default speed is 9600. The second open from pid 9 closes the first session after setting
  // the speed and before opening COM2.
  EXPECT_EQ(calls(), (std::vector<std::string>{"speed 9600", "open COM1", "speed 9600", "close", "open COM2"}));
}

TEST_F(SessionTest, CommandsAreCutAndGetCrAndNul) {
  std::string long_command(3000, 'q');
  // The return is the length given (3000), even though only kMaxCommand bytes reach the engine,
  // followed by CR and NUL.
  EXPECT_EQ(session_write(ctx_, long_command.data(), 3000), 3000);
  EXPECT_EQ(recorder(ctx_).last_command, std::string(kMaxCommand, 'q') + "\r" + std::string(1, '\0'));
  // An empty command still reaches the engine as a lone CR.
  EXPECT_EQ(session_write(ctx_, "", 0), 0);
  EXPECT_EQ(recorder(ctx_).last_command, std::string("\r") + std::string(1, '\0'));
}

TEST_F(SessionTest, ReplyThatDoesNotFitAOneByteBuffer) {
  char reply[1] = {'#'};
  int length = 5;
  // A one-byte buffer has room only for the terminator, so the call returns -1, sets length to 0
  // and leaves an empty string.
  EXPECT_EQ(session_command(ctx_, "AB", 2, reply, 1, &length), -1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(reply[0], '\0');
}

// The abort command may arrive from a second thread while commands run; the
// kept reply may mix both replies meanwhile, but stays bounded.
TEST(SessionAbort, XbFromASecondThread) {
  Context ctx(testing::definition(Flavour::Qtav));
  session_open(ctx, "COM1", "");
  std::thread aborter([&ctx] {
    for (int i = 0; i < 500; ++i) session_write(ctx, "XB", 2);
  });
  char reply[1100];
  int length = 0;
  for (int i = 0; i < 500; ++i) {
    int r = session_command(ctx, "ZL;1100", 7, reply, sizeof reply, &length);
    // Each result must be positive, no larger than KeptReply::kCapacity and equal to the reported
    // length.
    ASSERT_TRUE(r > 0 && r <= KeptReply::kCapacity && r == length) << r;
  }
  aborter.join();
  // Once the second thread has stopped, replies are consistent again: 7 bytes plus CR gives 8.
  EXPECT_EQ(session_command(ctx, "ZE;done", 7, reply, sizeof reply, &length), 8);
  EXPECT_STREQ(reply, "ZE;done\r");
}

}  // namespace
}  // namespace commlib
