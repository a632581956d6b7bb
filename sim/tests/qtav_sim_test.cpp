// The simulated qTAV balance on real loopback TCP and a real pseudo-terminal,
// with its fault injection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "sim/qtav_sim.h"
#include "sim/tests/host_side.h"

using namespace sim;
using simtest::Bytes;
using simtest::Host;

namespace {

// Read request for identifier 30. Its reply is 12 bytes on the wire: the length byte, a 10-byte
// payload and one byte more, which is why several tests read exactly 12 bytes.
const Bytes kReadWeight{0x01, 0x09, 30};
// Read request for identifier 0. Its reply payload is 12 bytes, and the whole frame is 14 bytes.
const Bytes kReadVersion{0x01, 0x09, 0};

// One request and its reply frame (L and the L bytes after it).
Bytes exchange(Host& host, const Bytes& payload, int timeout_ms = 2000) {
  host.send(simtest::frame(payload));
  // The first byte is L, the count of bytes still to come, so the frame is read in two steps. An
  // empty result means nothing arrived within timeout_ms, and a reply that stops partway gives a
  // short result.
  Bytes head = host.read_exact(1, timeout_ms);
  if (head.empty()) return {};
  Bytes rest = host.read_exact(head[0], timeout_ms);
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// Each test gets a fresh simulator listening on loopback TCP and a host already connected to it. A
// failure to start or connect ends the test in SetUp.
class QtavSimTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start_tcp()) << sim.error();
    ASSERT_TRUE(host.connect_tcp(sim.tcp_port()));
  }
  QtavSim sim;
  Host host;
};

}  // namespace

TEST_F(QtavSimTcp, AnswersAndLogsEachFrame) {
  sim.set_load(1.0);
  const Bytes reply = simtest::payload_of(exchange(host, kReadWeight));
  ASSERT_EQ(reply.size(), 10u);
  // Only the first four payload bytes are compared with fixed values; the other six are left
  // unchecked.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x41, 0x48, 0x3F, 0x80}));
  EXPECT_EQ(simtest::payload_of(exchange(host, {0x01, 0x09, 31, 0x21, 2, 0x09, 48})).size(), 19u);
  // One request can carry several identifiers, each after its own 0x09. The second frame names 31
  // and 48, so two frames give three logged identifiers.
  EXPECT_EQ(sim.identifiers(), (std::vector<int>{30, 31, 48}));
  auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].intact);
  EXPECT_EQ(frames[0].payload, kReadWeight);
  EXPECT_EQ(frames[0].line.speed, 0u);  // TCP has no line speed
  EXPECT_NE(sim.where().find("tcp 127.0.0.1:"), std::string::npos);
}

TEST_F(QtavSimTcp, BrokenFramesAreLoggedButNotAnswered) {
  Bytes bad = simtest::frame(kReadWeight);
  // Flipping the last byte spoils the frame's check, so the simulator stays silent and the 200 ms
  // read finds nothing.
  bad.back() ^= 0xFF;
  host.send(bad);
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  host.send(Bytes{0x05, 0x01});  // a frame broken off; the line falls quiet
  ASSERT_TRUE(sim.wait_for_frames(1, 1000));
  // The fragment has to be logged and the line left quiet before the good frame is sent, so that
  // its bytes are not taken as the start of that frame.
  plat::sleep_ms(300);
  EXPECT_FALSE(simtest::payload_of(exchange(host, kReadWeight)).empty());
  auto frames = sim.frames();
  // The broken entry comes first, then the good read that was answered.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].intact);
  EXPECT_TRUE(frames[1].intact);
}

TEST_F(QtavSimTcp, AFrameSentSlowlyWithinTheGapTimeIsAnswered) {
  // With a 2000 ms gap time, a 300 ms pause partway through a frame does not end it, and the
  // joined frame is answered as a whole.
  sim.set_gap_ms(2000);
  const Bytes f = simtest::frame(kReadWeight);
  host.send(Bytes(f.begin(), f.begin() + 2));
  plat::sleep_ms(300);
  host.send(Bytes(f.begin() + 2, f.end()));
  EXPECT_TRUE(sim.wait_for_identifier(30, 2000));
  EXPECT_EQ(simtest::payload_of(host.read_exact(12, 2000)).size(), 10u);
}

TEST_F(QtavSimTcp, UnsolicitedBytesReachTheHost) {
  EXPECT_FALSE(simtest::payload_of(exchange(host, kReadWeight)).empty());  // connected
  // These bytes reach the host exactly as given, with no length byte or framing added.
  sim.send_raw(std::string("\x02\x41\x43", 3));
  EXPECT_EQ(host.read_exact(3, 2000), (Bytes{0x02, 0x41, 0x43}));
}

TEST_F(QtavSimTcp, ContentFaults) {
  // Each case injects a one-shot fault, sends one read and checks the damaged reply. It then
  // checks that the next reply is whole again.
  struct Case {
    const char* name;
    Fault fault;
    void (*check)(const Bytes& reply);
  };
  const Case cases[] = {
      {"bad sum", {Fault::Kind::BadSum}, [](const Bytes& r) {
         // The bad-sum reply keeps all 12 bytes, but payload_of rejects it and returns an empty
         // payload.
         ASSERT_EQ(r.size(), 12u);
         EXPECT_TRUE(simtest::payload_of(r).empty());
       }},
      {"bad length", {Fault::Kind::BadLength}, [](const Bytes& r) {
         ASSERT_FALSE(r.empty());
         // The fault rewrites the length byte to 1.
         EXPECT_EQ(r[0], 1);
       }},
      {"error number", {Fault::Kind::ErrorReply, 1, 0, 0xD0, 42}, [](const Bytes& r) {
         // As used here, the fault fields are the kind, the frame count, a delay in ms, the error
         // byte and the error number; 42 shows up as the two bytes 0x00 0x2A.
         EXPECT_EQ(simtest::payload_of(r), (Bytes{0xD0, 0x22, 0x00, 0x2A}));
       }},
      {"error byte", {Fault::Kind::ErrorReply, 1, 0, 0x97}, [](const Bytes& r) {
         EXPECT_EQ(simtest::payload_of(r), (Bytes{0x97}));
       }},
  };
  for (const auto& c : cases) {
    sim.inject(c.fault);
    host.send(simtest::frame(kReadWeight));
    // This reads until the line is quiet for 150 ms instead of trusting the length byte, because
    // some of these faults corrupt it.
    const Bytes reply = host.read_until_quiet(150, 2000);
    c.check(reply);
    EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u) << c.name << ": next reply intact";
  }
}

TEST_F(QtavSimTcp, SilenceForNFramesThenAnswers) {
  // With a count of 2, the first two frames get no answer and the third is answered; all three are
  // logged.
  sim.inject({Fault::Kind::Silence, 2});
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
  EXPECT_EQ(sim.frames().size(), 3u);
}

TEST_F(QtavSimTcp, FaultsForOneIdentifierLeaveTheOthersAlone) {
  // kForever keeps the fault active through all three rounds. Because it is limited to identifier
  // 10, the reads of 30 in between still get their 10-byte payload.
  Fault f{Fault::Kind::ErrorReply, Fault::kForever, 0, 0x90};
  f.identifier = 10;
  sim.inject(f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(simtest::payload_of(exchange(host, {0x01, 0x09, 10})), (Bytes{0x90}));
    EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
  }
  sim.clear_faults();
  // Once the faults are cleared, identifier 10 answers starting with 0x41, as the good replies in
  // these tests do.
  EXPECT_EQ(simtest::payload_of(exchange(host, {0x01, 0x09, 10}))[0], 0x41);
}

TEST_F(QtavSimTcp, ARefusedOrUnheardRequestChangesNothing) {
  // A load is set so that a tare would change the state. The request is refused once with an error
  // byte and ignored once. After both frames are logged, neither tares nor tare has moved.
  sim.set_load(5.0);
  sim.inject({Fault::Kind::ErrorReply, 1, 0, 0x99});
  EXPECT_EQ(simtest::payload_of(exchange(host, {0x01, 0x09, 20})), (Bytes{0x99}));
  sim.inject({Fault::Kind::Silence});
  host.send(simtest::frame({0x01, 0x09, 20}));
  EXPECT_TRUE(sim.wait_for_frames(2, 2000));
  EXPECT_EQ(sim.state().tares, 0);
  EXPECT_EQ(sim.state().tare, 0.0);
}

TEST_F(QtavSimTcp, ARestartingBalanceHearsNothingForAWhile) {
  // Request 88 is answered at once. After that the balance ignores frames for restart_ms: a read
  // 100 ms later finds nothing, and a read after 500 ms, past the 400, is answered.
  sim.update([](QtavState& s) { s.restart_ms = 400; });
  EXPECT_EQ(simtest::payload_of(exchange(host, {0x01, 0x09, 88, 0x21, 1})), (Bytes{0x41}));
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.read_exact(1, 100).empty());
  plat::sleep_ms(500);
  EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
  EXPECT_EQ(sim.state().restarts, 1);
}

TEST_F(QtavSimTcp, LateAndSplitReplies) {
  // Late holds the whole reply back by 400 ms, so nothing arrives within 100 ms and all 12 bytes
  // arrive within 3 s.
  sim.inject({Fault::Kind::Late, 1, 400});
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.read_exact(1, 100).empty());
  EXPECT_EQ(host.read_exact(12, 3000).size(), 12u);

  // Split sends the first 3 bytes, waits 400 ms and sends the rest. The 200 ms read stops at those
  // 3, and the remaining 9 follow.
  sim.inject({Fault::Kind::Split, 1, 400, 3});
  host.send(simtest::frame(kReadWeight));
  EXPECT_EQ(host.read_exact(12, 200).size(), 3u);  // the first part, then the pause
  EXPECT_EQ(host.read_exact(9, 3000).size(), 9u);
}

TEST_F(QtavSimTcp, PiecesArriveSeparately) {
  // With pieces of 5 bytes and 300 ms between them, the 12 bytes go out as 5, 5 and 2, so only the
  // first piece lands within 150 ms.
  sim.inject({Fault::Kind::Pieces, 1, 300, 5});
  host.send(simtest::frame(kReadWeight));
  EXPECT_EQ(host.read_exact(12, 150).size(), 5u);  // one piece, then a pause
  EXPECT_EQ(host.read_exact(7, 3000).size(), 7u);
}

TEST_F(QtavSimTcp, CloseFaultAndNewConnection) {
  // Close drops the connection instead of answering. The simulator then accepts and serves a
  // second connection, and the count reaches two.
  sim.inject({Fault::Kind::Close});
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.peer_closed(2000));
  Host again;
  ASSERT_TRUE(again.connect_tcp(sim.tcp_port()));
  EXPECT_EQ(simtest::payload_of(exchange(again, kReadWeight)).size(), 10u);
  EXPECT_EQ(sim.connection_count(), 2);
}

TEST_F(QtavSimTcp, CloseConnectionOnRequest) {
  EXPECT_FALSE(simtest::payload_of(exchange(host, kReadWeight)).empty());
  sim.close_connection();
  EXPECT_TRUE(host.peer_closed(2000));
}

TEST_F(QtavSimTcp, AnswersOnlyItsAddressWhenOneIsSet) {
  // With address 3 set, the plain read frame is ignored. The frame prefixed with 0xC3 is answered
  // and logged with address 3.
  sim.set_address(3);
  host.send(simtest::frame(kReadWeight));
  EXPECT_TRUE(host.read_exact(1, 200).empty());
  const Bytes addressed{0xC3, 0x01, 0x09, 30};
  EXPECT_EQ(simtest::payload_of(exchange(host, addressed)).size(), 10u);
  EXPECT_EQ(sim.frames().back().address, 3);
}

TEST_F(QtavSimTcp, LineRateEmulationTakesTheWireTime) {
  sim.set_line_rate(true, 1200);  // 120 bytes per second
  const auto start = plat::monotonic_ms();
  const Bytes reply = exchange(host, kReadVersion, 5000);  // 4 bytes in, 14 bytes out
  EXPECT_EQ(simtest::payload_of(reply).size(), 12u);
  // At 120 bytes per second, the 14 reply bytes alone take about 117 ms, so the exchange cannot
  // finish in under 100 ms.
  EXPECT_GE(plat::monotonic_ms() - start, 100u);
}

TEST(QtavSimPty, FollowsTheHostsLineSpeedAndLinksThePortName) {
  QtavSim sim;
  ASSERT_TRUE(sim.start_pty("COM5")) << sim.error();
  const std::string link = plat::join_path(plat::ports_dir(), "COM5");
  char target[256] = {};
  // The port name is a symbolic link in the ports directory that points at the pseudo-terminal
  // device.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), sim.device_path());

  Host host;
  ASSERT_TRUE(host.open_serial(link, 9600));
  const Bytes to_19200{0x01, 0x09, 92, 0x21, 0x02};
  // The speed request is answered at the old 9600 baud, and only then does the host switch.
  EXPECT_EQ(simtest::payload_of(exchange(host, to_19200)), (Bytes{0x41}));
  ASSERT_TRUE(host.set_speed(19200));
  host.send(simtest::frame(kReadVersion, 2));  // two zero bytes after the frame
  EXPECT_EQ(simtest::payload_of(host.read_exact(14, 2000)).size(), 12u);
  EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
  // Each frame adds one speed entry, taken from the line speed in force when that frame arrived.
  EXPECT_EQ(sim.speeds(), (std::vector<std::uint32_t>{9600, 19200, 19200}));
  EXPECT_EQ(sim.state().speed_code, 2);
  // The two zero bytes sent after the version frame are counted against the frame that follows,
  // the third one.
  EXPECT_EQ(sim.frames()[2].zero_bytes_before, 2);
  EXPECT_EQ(sim.identifiers(), (std::vector<int>{92, 0, 30}));
  sim.stop();
  EXPECT_FALSE(plat::file_exists(link));
}

TEST(QtavSimPty, RecordsOddParityAndSurvivesTheHostReopening) {
  QtavSim sim;
  ASSERT_TRUE(sim.start_pty("COM6"));
  {
    Host host;
    // The first host opens at 4800 with odd parity and closes at the end of this block. The second
    // host reopens at 9600 without parity, and each frame logs the settings it arrived with.
    ASSERT_TRUE(host.open_serial(sim.device_path(), 4800, true));
    EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
  }
  Host again;
  ASSERT_TRUE(again.open_serial(sim.device_path(), 9600));
  EXPECT_EQ(simtest::payload_of(exchange(again, kReadWeight)).size(), 10u);
  auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].line.speed, 4800u);
  EXPECT_TRUE(frames[0].line.parity_odd);
  EXPECT_EQ(frames[1].line.speed, 9600u);
  EXPECT_FALSE(frames[1].line.parity_odd);
}

TEST(QtavSimPty, StartsOnceAndCanStartAgainAfterStop) {
  QtavSim sim;
  ASSERT_TRUE(sim.start_pty("COM7"));
  const std::string first = sim.device_path();
  // While the simulator is running, a second start of either kind is refused and the existing link
  // stays in place.
  EXPECT_FALSE(sim.start_pty("COM7"));
  EXPECT_FALSE(sim.start_tcp());
  const std::string link = plat::join_path(plat::ports_dir(), "COM7");
  EXPECT_TRUE(plat::file_exists(link));
  sim.stop();
  EXPECT_FALSE(plat::file_exists(link));
  ASSERT_TRUE(sim.start_tcp());
  Host host;
  ASSERT_TRUE(host.connect_tcp(sim.tcp_port()));
  EXPECT_EQ(simtest::payload_of(exchange(host, kReadWeight)).size(), 10u);
}

TEST(QtavSimPty, RefusesAPortNameThatIsAPath) {
  QtavSim sim;
  // A name with a path part is refused, and an error message is set.
  EXPECT_FALSE(sim.start_pty("../COM1"));
  EXPECT_FALSE(sim.error().empty());
}
