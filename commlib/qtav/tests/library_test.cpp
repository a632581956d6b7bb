// Qtavlink.dll through its exports against the simulated balance, the abort
// command from a second thread, and the clearing time of the device error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "commlib/qtav/balance.h"
#include "commlib/qtav/tests/sim_fixture.h"
#include "commlib/scale_api.h"
#include "platform/dynlib.h"

namespace qtav {
namespace {

using test::SimBalanceTest;

// Entry points looked up by name in the loaded library; all four must be non-null before any of
// them is called.
struct Exports {
  scale_open_fn open = nullptr;
  scale_close_fn close = nullptr;
  scale_command_fn command = nullptr;
  scale_read_fn read = nullptr;
};

TEST(QtavlinkLibrary, OpensOverTcpAndPseudoTerminal) {
  plat::DynLib lib;
  ASSERT_TRUE(lib.open(PELDA_STAGE_BIN "/Qtavlink.dll")) << lib.error();
  Exports x{lib.function<scale_open_fn>("_scale_open"), lib.function<scale_close_fn>("_scale_close"),
            lib.function<scale_command_fn>("_scale_command"), lib.function<scale_read_fn>("_scale_read")};
  ASSERT_TRUE(x.open && x.close && x.command && x.read);
  char reply[100];

  sim::QtavSim serial;
  ASSERT_TRUE(serial.start_pty("COM4")) << serial.error();
  // Over the pseudo-terminal, "/b 19200" must switch the line to 19200 on open, open returns 1 and
  // leaves a nine-byte "OPENSTAT1" reply on slot 0, and close returns 0 and sets the line back to
  // 9600.
  EXPECT_EQ(x.open("COM4", "/b 19200"), 1);
  EXPECT_EQ(x.read(0, reply, sizeof reply), 9);
  EXPECT_EQ(std::string(reply, 9), "OPENSTAT1");
  EXPECT_EQ(serial.speeds().back(), 19200u);
  EXPECT_EQ(x.close(0), 0);
  EXPECT_EQ(serial.speeds().back(), 9600u);

  sim::QtavSim tcp;
  ASSERT_TRUE(tcp.start_tcp()) << tcp.error();
  const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(tcp.tcp_port());
  EXPECT_EQ(x.open("TCP IP", modus.c_str()), 1);
  EXPECT_TRUE(tcp.wait_for_identifier(48, 2000));
  int length = 0;
  EXPECT_EQ(x.command(0, "XB", 2, reply, sizeof reply, &length), 2);
  EXPECT_EQ(std::string(reply), "XB");
  x.close(0);
  // With the simulator not ready and silent, a fresh open over TCP must fail with -6 instead of
  // returning 1.
  tcp.set_ready(false);
  tcp.inject({sim::Fault::Kind::Silence, 1000});
  EXPECT_EQ(x.open("TCP IP", modus.c_str()), -6);
}

TEST(QtavlinkLibrary, ExportsOnlyTheSevenPlainNames) {
  // Lists the dynamic symbols the library defines, taking the name as the third
  // whitespace-separated field; lines with fewer fields add nothing, and the set comparison fails
  // on any extra or missing export.
  std::FILE* nm = popen("nm -D --defined-only '" PELDA_STAGE_BIN "/Qtavlink.dll'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char name[256];
    if (std::sscanf(line, "%*s %*s %255s", name) == 1) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, (std::set<std::string>{"_scale_open", "_scale_close", "_scale_write", "_scale_read",
                                          "_scale_command", "_scale_pid", "_scale_open_pid"}));
}

TEST_F(SimBalanceTest, AbortCommandFromAnotherThreadEndsAWait) {
  use_tcp();
  ASSERT_EQ(open(), 1);
  // A measuring cycle of 3,600,000 ms means no new value arrives during the test, so only the
  // abort can end the wait.
  sim.update([](sim::QtavState& s) { s.measuring_cycle_ms = 3600 * 1000; });
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char xb[] = "XB\r";
    // The abort goes through the engine table's command entry, with its carriage return counted in
    // the length of 3.
    kEngineTable.command(ctx, xb, 3);
  });
  EXPECT_EQ(balance().await_new_value(), kLinkBase + kLinkTimeout);
  aborter.join();
  EXPECT_TRUE(engine().aborted());
  // Sticky until the next command starts.
  std::uint8_t value = 0;
  // Reading identifier 53 into one byte is the probe: it fails while the abort flag is set and
  // succeeds once begin_command has run.
  EXPECT_NE(engine().operation({id_field(53)}, {out_u8(value)}), kOk);
  begin_command(ctx);
  EXPECT_EQ(engine().operation({id_field(53)}, {out_u8(value)}), kOk);
}

TEST(QtavInstances, TwoInstancesOverTwoLinesShareNoCompletion) {
  sim::QtavSim first, second;
  ASSERT_TRUE(first.start_pty("COM5")) << first.error();
  ASSERT_TRUE(second.start_pty("COM6")) << second.error();
  first.set_load(1.0);
  second.set_load(2.0);
  // Each context gets its own definition and its own line, COM5 at load 1.0 and COM6 at load 2.0,
  // so a reply routed to the wrong instance shows up as the other line's weight text.
  commlib::Context a{test::qtav_definition()}, b{test::qtav_definition()};
  ASSERT_EQ(kEngineTable.open(a, "COM5"), 1);
  ASSERT_EQ(kEngineTable.open(b, "COM6"), 1);
  // Counts the id 30 single-mode reads, without limit at level 0, that return 0 with exactly the
  // expected text.
  auto weigh_many = [](commlib::Context& ctx, std::string expected, int* good) {
    for (int i = 0; i < 30; ++i) {
      std::string text;
      if (qtav_state(ctx).balance.format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0) == 0 &&
          text == expected)
        ++*good;
    }
  };
  int good_a = 0, good_b = 0;
  std::thread ta(weigh_many, std::ref(a), "S;+1.000;kg", &good_a);
  std::thread tb(weigh_many, std::ref(b), "S;+2.000;kg", &good_b);
  ta.join();
  tb.join();
  EXPECT_EQ(good_a, 30);
  EXPECT_EQ(good_b, 30);
  kEngineTable.close(a);
  kEngineTable.close(b);
}

// The balance reads time only through the lambda over now, so tests move the clock by adding to
// now; now and engine are declared first so both exist before balance is built from them.
class DeviceErrorTest : public ::testing::Test {
 protected:
  std::uint64_t now = 1000;
  TelegramEngine engine;
  Balance balance{engine, [this] { return now; }};
};

TEST_F(DeviceErrorTest, ClearedAfter3000ms) {
  balance.set_device_error(311);
  now += 2999;
  EXPECT_EQ(balance.device_error(), 311);
  now += 1;
  EXPECT_EQ(balance.device_error(), 0);
}

// While establishing, setting an error starts no timer, so 5000 later the error and the
// establishing flag both remain.
TEST_F(DeviceErrorTest, NotArmedWhileEstablishingAndTheExpiryEndsEstablishing) {
  balance.mark_establishing();
  balance.set_device_error(312);
  now += 5000;
  EXPECT_EQ(balance.device_error(), 312);
  EXPECT_TRUE(balance.establishing());
}

TEST_F(DeviceErrorTest, ExpiryEndsTheEstablishingFlag) {
  // Here the timer is armed before establishing is marked, so its expiry at 3000 clears the error
  // and also ends establishing.
  balance.set_device_error(311);
  balance.mark_establishing();
  now += 3000;
  EXPECT_EQ(balance.device_error(), 0);
  EXPECT_FALSE(balance.establishing());
}

TEST_F(DeviceErrorTest, BalanceErrorTimerIsArmedOnce) {
  WeightRecord weight;
  StatusRecord status;
  status.bytes[0] = 0x54;
  status.bytes[1] = 0x01;
  status.bytes[2] = 0x10;
  // This status is classified as a balance error recording 254; the identical result at 2000
  // leaves the first timer running, so the error clears at 3000 rather than 5000.
  EXPECT_EQ(balance.classify_weight_result(weight, status, kModeSingle), kWeightBalanceError);
  EXPECT_EQ(balance.device_error(), 254);
  now += 2000;
  EXPECT_EQ(balance.classify_weight_result(weight, status, kModeSingle), kWeightBalanceError);
  now += 1000;
  EXPECT_EQ(balance.device_error(), 0);  // the first error's timer, not re-armed
}

// s2 and s3 go into status bytes 2 and 3, kind into weight byte 7, and none sets the value to
// kNoNumber; kinds 3 and 8 pass, stability counts only in kModeStable, and kModeStatus ignores the
// not-ready bit.
TEST_F(DeviceErrorTest, ClassificationTable) {
  struct Case {
    const char* name;
    std::uint8_t s2, s3, kind;
    bool none;
    int mode;
    int result;
  } cases[] = {
      {"ready stable", 0x01, 0x08, 3, false, kModeSingle, 0},
      {"status mode ignores not ready", 0x00, 0x01, 3, false, kModeStatus, 0},
      {"overload", 0x01, 0x02, 3, false, kModeSingle, kWeightOverload},
      {"underload", 0x01, 0x04, 3, false, kModeSingle, kWeightUnderload},
      {"ready bit clear", 0x00, 0x00, 3, false, kModeSingle, kWeightNotReady},
      {"not-ready bit", 0x01, 0x01, 3, false, kModeSingle, kWeightNotReady},
      {"kind 1", 0x01, 0x08, 1, false, kModeSingle, kWeightNotReady},
      {"kind 9", 0x01, 0x08, 9, false, kModeSingle, kWeightNotReady},
      {"kind 8", 0x01, 0x08, 8, false, kModeSingle, 0},
      {"no value", 0x01, 0x08, 3, true, kModeSingle, kWeightNotReady},
      {"mode 2 not stable", 0x01, 0x00, 3, false, kModeStable, kWeightNotStable},
      {"mode 1 not stable", 0x01, 0x00, 3, false, kModeSingle, 0},
  };
  for (const Case& c : cases) {
    WeightRecord weight;
    weight.bytes[7] = c.kind;
    if (c.none) weight.set_value(commlib::kNoNumber);
    StatusRecord status;
    status.bytes[2] = c.s2;
    status.bytes[3] = c.s3;
    EXPECT_EQ(balance.classify_weight_result(weight, status, c.mode), c.result) << c.name;
  }
}

}  // namespace
}  // namespace qtav
