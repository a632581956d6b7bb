// The TCP side of the link against scripted loopback peers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commlib/link.h"
#include "commlib/tests/tcp_peer.h"
#include "platform/clock.h"

using commlib::Link;
using commlib::LinkSettings;
using testfix::TcpPeer;

namespace {

// A frame is a count byte followed by that many bytes, like the replies in these tests (0x05 then
// "abcde").
const std::string kTelegram = "\x03\x01\x09\x0D";

// traces is declared before link, so it already exists when settings() runs during the link's
// construction and the trace lambda captures this.
struct TcpLink : ::testing::Test {
  commlib::TimerSystem timers;
  commlib::SerialPorts ports;
  std::vector<std::string> traces;
  Link link{timers, ports, settings()};

  LinkSettings settings() {
    LinkSettings s;
    // Every trace line the link writes is collected here, so tests can check its count and opening
    // words.
    s.trace_line = [this](const std::string& line) { traces.push_back(line); };
    s.connect_timeout_ms = 2000;
    return s;
  }
  // An ASSERT failing inside this helper returns only from the helper, not from the test. Opening
  // "TCP IP" returns 0.
  void connect(const TcpPeer& peer) {
    ASSERT_EQ(link.tcp_set_host("127.0.0.1"), 0);
    ASSERT_EQ(link.tcp_set_port(peer.port()), 0);
    ASSERT_EQ(link.link_open("TCP IP", 9600), 0);
  }
  int transact(std::string& reply, std::uint32_t timeout_ms = 1000, std::size_t size = 256,
               std::uint32_t limit_ms = 0) {
    std::vector<std::uint8_t> buffer(size, 0);
    int rc = link.link_transact(buffer.data(), buffer.size(),
                                reinterpret_cast<const std::uint8_t*>(kTelegram.data()), kTelegram.size(), timeout_ms,
                                limit_ms);
    // The reply keeps the count byte plus the bytes it counts, capped at size: for "\x05abcde"
    // that is 1 + 5 = 6 bytes.
    reply.assign(buffer.begin(), buffer.begin() + std::min<long>(static_cast<long>(size), 1 + buffer[0]));
    return rc;
  }
  int read_raw(std::string& line, std::size_t maximum, std::uint32_t timeout_ms = 1000) {
    // The buffer is filled with 0xEE, so the check that buffer[count] is 0 proves the link ends
    // the data with a NUL.
    std::vector<std::uint8_t> buffer(maximum + 1, 0xEE);
    std::size_t count = 0;
    int rc = link.link_read_raw(0, buffer.data(), maximum, count, '\n', timeout_ms);
    line.assign(buffer.begin(), buffer.begin() + static_cast<long>(count));
    EXPECT_EQ(buffer[count], 0);
    return rc;
  }
};

}  // namespace

TEST_F(TcpLink, HostAndPortSettersAndTheFlag) {
  // tcp_mode is 0 before any setter call and 1 after them, even though the host was refused. In
  // TCP mode the baud stays at 9600, while changing it or sending a break returns 1.
  EXPECT_EQ(link.tcp_mode(), 0);
  EXPECT_EQ(link.tcp_set_port(70000), -1);
  EXPECT_EQ(link.tcp_set_port(65535), 0);
  EXPECT_EQ(link.tcp_set_host("no such host"), -1);
  EXPECT_EQ(link.tcp_mode(), 1);
  EXPECT_EQ(link.link_is_serial(), 0);
  EXPECT_EQ(link.link_get_baud(), 9600u);
  EXPECT_EQ(link.link_set_baud(19200), 1);
  EXPECT_EQ(link.link_get_baud(), 9600u);
  EXPECT_EQ(link.link_break(), 1);
}

TEST_F(TcpLink, BadHostOrRefusedPortFailsToOpenWithATraceLine) {
  // The host is refused before any lookup, and an open with no good host fails with -1.
  EXPECT_EQ(link.tcp_set_host("bad host"), -1);  // refused before any lookup: no DNS in tests
  EXPECT_EQ(link.link_open("TCP IP", 9600), -1);
  EXPECT_EQ(link.tcp_set_host("127.0.0.1"), 0);
  EXPECT_EQ(link.tcp_set_port(TcpPeer::refused_port()), 0);
  EXPECT_EQ(link.link_open("TCP IP", 9600), -1);
  // Two failed opens give two trace lines; the refused connect writes the "Could not connect"
  // line.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1].rfind("Could not connect to server socket (Error ", 0), 0u);
  EXPECT_FALSE(timers.running());
}

// A host that did not resolve leaves the address 0.0.0.0, which on this
// platform would reach this machine: the open must fail without connecting.
TEST_F(TcpLink, UnresolvedHostNeverConnectsToThisMachine) {
  TcpPeer peer({});
  EXPECT_EQ(link.tcp_set_host("bad host"), -1);
  EXPECT_EQ(link.tcp_set_port(peer.port()), 0);
  EXPECT_EQ(link.link_open("TCP IP", 9600), -1);
  EXPECT_FALSE(timers.running());
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].rfind("Could not connect to server socket (Error ", 0), 0u);
  // The peer has had time to count a connection, had one been made.
  plat::sleep_ms(100);  // an accepted connection would be counted by now
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(TcpLink, TransactWithoutAConnectionFailsToSend) {
  link.tcp_set_host("127.0.0.1");
  std::string reply;
  // With a host set but no open, the send fails with -1 and leaves a trace line starting "Error ".
  EXPECT_EQ(transact(reply), -1);
  EXPECT_EQ(traces.back().rfind("Error ", 0), 0u);
}

TEST_F(TcpLink, OpenStartsAndCloseStopsTheTimerThread) {
  TcpPeer peer({});
  connect(peer);
  EXPECT_TRUE(timers.running());
  link.link_close();
  EXPECT_FALSE(timers.running());
}

TEST_F(TcpLink, HostNameFromTheHostsFileConnects) {
  TcpPeer peer({});
  ASSERT_EQ(link.tcp_set_host("localhost"), 0);
  ASSERT_EQ(link.tcp_set_port(peer.port()), 0);
  EXPECT_EQ(link.link_open("TCP IP", 9600), 0);
}

TEST_F(TcpLink, FrameInThreePiecesIsCollected) {
  TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::send("\x05"), TcpPeer::pause(30), TcpPeer::send("ab"),
                TcpPeer::pause(30), TcpPeer::send("cde")});
  connect(peer);
  std::string reply;
  EXPECT_EQ(transact(reply), 0);
  EXPECT_EQ(reply, "\x05" "abcde");
  EXPECT_EQ(peer.received(), kTelegram);
}

TEST_F(TcpLink, SilenceIsATimeOut) {
  TcpPeer peer({TcpPeer::read(kTelegram.size())});
  connect(peer);
  std::string reply;
  // The peer reads the telegram but never answers, so a 100 ms wait ends as a TCP time-out.
  EXPECT_EQ(transact(reply, 100), commlib::SCALE_ERR_TCP_TIMEOUT);
}

TEST_F(TcpLink, SilenceAfterTheLengthByteIsATimeOut) {
  TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::send("\x05" "ab")});
  connect(peer);
  std::string reply;
  // The count byte promises 5 bytes and only 2 come, which is still a time-out, not a read error.
  EXPECT_EQ(transact(reply, 150), commlib::SCALE_ERR_TCP_TIMEOUT);
}

TEST_F(TcpLink, CloseMidFrameOrBeforeAnyByteIsAReadError) {
  for (const char* sent : {"\x05" "ab", ""}) {
    // A close from the peer, before any byte or part way through a frame, is a read error.
    // link_close ends each round so the next connect starts afresh.
    TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::send(sent), TcpPeer::close()});
    connect(peer);
    std::string reply;
    EXPECT_EQ(transact(reply), commlib::SCALE_ERR_TCP_READ) << "after " << std::string(sent).size() << " bytes";
    link.link_close();
  }
}

TEST_F(TcpLink, ReplyLongerThanTheBufferIsAnErrorAndNothingIsWrittenPastIt) {
  TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::send("\x05" "abcde")});
  connect(peer);
  std::array<std::uint8_t, 8> buffer{};
  buffer.fill(0xEE);
  // Only 4 bytes of the 8-byte array are offered, while the reply needs 6; the bytes past 4 must
  // keep their 0xEE.
  int rc = link.link_transact(buffer.data(), 4, reinterpret_cast<const std::uint8_t*>(kTelegram.data()),
                              kTelegram.size(), 1000);
  EXPECT_EQ(rc, commlib::SCALE_ERR_TCP_READ);
  for (std::size_t i = 4; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
}

TEST_F(TcpLink, LateReplyIsNotTakenForTheNextAnswer) {
  TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::pause(200), TcpPeer::send("\x01L"),
                TcpPeer::read(kTelegram.size()), TcpPeer::send("\x01N")});
  connect(peer);
  std::string reply;
  // "\x01L" arrives only after this 50 ms wait has ended; the next transact must pass over it and
  // return "\x01N".
  EXPECT_EQ(transact(reply, 50), commlib::SCALE_ERR_TCP_TIMEOUT);
  plat::sleep_ms(500);  // the late reply is in by now
  EXPECT_EQ(transact(reply), 0);
  EXPECT_EQ(reply, "\x01N");
}

// Each piece within the time-out, the whole reply not within the limit.
TEST_F(TcpLink, ADribblingReplyEndsAtTheLimit) {
  std::vector<TcpPeer::Step> script{TcpPeer::read(kTelegram.size()), TcpPeer::send("\x05")};
  for (const char* piece : {"a", "b", "c", "d", "e"}) {
    script.push_back(TcpPeer::pause(80));
    script.push_back(TcpPeer::send(piece));
  }
  TcpPeer peer(script);
  connect(peer);
  std::string reply;
  // Each piece comes 80 ms after the last, within the 150 ms time-out, but the five pieces take
  // 400 ms, past the 250 ms limit.
  EXPECT_EQ(transact(reply, 150, 256, 250), commlib::SCALE_ERR_TCP_TIMEOUT);
}

TEST_F(TcpLink, TheAbortFlagEndsTheWaitForAReply) {
  TcpPeer peer({TcpPeer::read(kTelegram.size())});
  connect(peer);
  std::atomic<bool> abort{false};
  link.set_abort_flag(&abort);
  std::thread aborter([&] {
    plat::sleep_ms(100);
    abort = true;
  });
  const std::uint64_t start = plat::monotonic_ms();
  std::string reply;
  // A time-out of 20 s and a limit of 60 s, but setting the flag after 100 ms must end the wait
  // well within 10 s.
  EXPECT_EQ(transact(reply, 20000, 256, 60000), commlib::SCALE_ERR_TCP_TIMEOUT);
  EXPECT_LT(plat::monotonic_ms() - start, 10000u);
  aborter.join();
}

// After an exchange marked as missing its reply the connection is made
// anew, so the reply cannot come on the one the next telegram uses.
TEST_F(TcpLink, SettlingAfterAMissedReplyConnectsAgain) {
  TcpPeer peer({TcpPeer::read(kTelegram.size()), TcpPeer::pause(200), TcpPeer::send("\x01L")});
  connect(peer);
  // With no unsettled mark, settling keeps the connection.
  link.link_settle(100);  // nothing missed: the connection stays
  std::string reply;
  EXPECT_EQ(transact(reply, 50), commlib::SCALE_ERR_TCP_TIMEOUT);
  link.link_mark_unsettled();
  link.link_settle(100);
  EXPECT_TRUE(timers.running());
  EXPECT_EQ(transact(reply), 0);
  EXPECT_EQ(reply, "\x01L");
  // The link made a second connection, and the reply came on it.
  EXPECT_EQ(peer.connections(), 2);  // the peer serves the connection that answered
  link.link_close();
  link.link_mark_unsettled();
  link.link_settle(100);  // a closed connection stays closed
  // After link_close, settling opens no new connection, so the transact fails with -1.
  EXPECT_EQ(transact(reply), -1);
}

TEST_F(TcpLink, WritesToAClosedPeerFailWithoutSigpipe) {
  TcpPeer peer({TcpPeer::close()});
  connect(peer);
  const std::string data(1000, 'x');
  int failures = 0;
  // The peer has closed at once, so a write fails within the 20 tries. The loop stops at the first
  // failure, and the process must live through it without being killed by SIGPIPE.
  for (int i = 0; i < 20 && failures == 0; ++i) {
    std::size_t written = 0;
    if (link.link_write_raw(0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), written) != 0) {
      ++failures;
    }
    plat::sleep_ms(20);
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(traces.back().rfind("Error ", 0), 0u);
}

TEST_F(TcpLink, WriteRawSendsTheBytes) {
  TcpPeer peer({TcpPeer::read(4)});
  connect(peer);
  std::size_t written = 0;
  EXPECT_EQ(link.link_write_raw(0, reinterpret_cast<const std::uint8_t*>("\x1BP\r\n"), 4, written), 0);
  EXPECT_EQ(written, 4u);
  // Polls for up to 5 s until the peer has the 4 bytes.
  for (int i = 0; i < 500 && peer.received().size() < 4; ++i) plat::sleep_ms(10);
  EXPECT_EQ(peer.received(), "\x1BP\r\n");
}

TEST_F(TcpLink, RawReadEndsAtTheTerminatorOrTheMaximum) {
  TcpPeer peer({TcpPeer::send("S S     12.5 g\r\n"), TcpPeer::pause(50), TcpPeer::send("0123456789")});
  connect(peer);
  std::string line;
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "S S     12.5 g\r\n");
  // Over TCP, reaching the maximum gives 0, where the serial side gives 1.
  EXPECT_EQ(read_raw(line, 4), 0);
  EXPECT_EQ(line, "0123");
}

TEST_F(TcpLink, RawReadTimesOutOrFailsWhenThePeerCloses) {
  {
    TcpPeer silent({TcpPeer::send("ab")});
    connect(silent);
    std::string line;
    // A read that times out still hands back the bytes it got.
    EXPECT_EQ(read_raw(line, 22, 150), commlib::SCALE_ERR_TCP_TIMEOUT);
    EXPECT_EQ(line, "ab");
    link.link_close();
  }
  TcpPeer closing({TcpPeer::send("cd"), TcpPeer::close()});
  connect(closing);
  std::string line;
  // When the peer closes after "cd", the bytes come back and the result is a read error.
  EXPECT_EQ(read_raw(line, 22), commlib::SCALE_ERR_TCP_READ);
  EXPECT_EQ(line, "cd");
}

TEST_F(TcpLink, RawReadOfADribblingPeerEndsAtTheOverallTimeOut) {
  std::vector<TcpPeer::Step> script;
  for (int i = 0; i < 20; ++i) {
    script.push_back(TcpPeer::send("x"));
    script.push_back(TcpPeer::pause(40));
  }
  TcpPeer peer(script);
  connect(peer);
  std::string line;
  // The 20 bytes come 40 ms apart, 800 ms in all, but the whole read is bounded by 200 ms.
  EXPECT_EQ(read_raw(line, 100, 200), commlib::SCALE_ERR_TCP_TIMEOUT);
  EXPECT_FALSE(line.empty());
  EXPECT_LT(line.size(), 20u);
}

// A receive takes what has arrived: what comes after a line's end stays in
// the link and answers the next read, however the peer cut its segments.
TEST_F(TcpLink, TwoLinesInOneSegmentAnswerTwoReads) {
  TcpPeer peer({TcpPeer::send("+   12.345 g  \r\n-     0.50 kg \r\n")});
  connect(peer);
  std::string line;
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "+   12.345 g  \r\n");
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "-     0.50 kg \r\n");
}

TEST_F(TcpLink, ALineSplitOverSegmentsIsCollected) {
  TcpPeer peer({TcpPeer::send("+   12"), TcpPeer::pause(30), TcpPeer::send(".345 "), TcpPeer::pause(30),
                TcpPeer::send("g  \r\nN1")});
  connect(peer);
  std::string line;
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "+   12.345 g  \r\n");
  // "N1" is what was left after the line, and with nothing following it the read times out.
  EXPECT_EQ(read_raw(line, 22, 150), commlib::SCALE_ERR_TCP_TIMEOUT);
  EXPECT_EQ(line, "N1");
}

// What a receive brought beyond the line is dropped by the input discard and
// with the connection when the link settles, so it never answers later.
TEST_F(TcpLink, DiscardAndSettlingDropTheBufferedRest) {
  TcpPeer peer({TcpPeer::send("first\nstale\n"), TcpPeer::pause(200), TcpPeer::send("fresh\n")});
  connect(peer);
  std::string line;
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "first\n");
  // The discard drops the buffered "stale\n", so the next read waits for "fresh\n".
  EXPECT_TRUE(link.link_discard_input());
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "fresh\n");

  link.link_close();
  // The peer serves each connection from the start of its script, so "first\n" comes again on the
  // new connection.
  connect(peer);
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "first\n");
  link.link_mark_unsettled();
  link.link_settle(100);
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "first\n");
  // A third connection proves that settling after the mark connected anew, and the buffered
  // "stale\n" went with the old connection.
  EXPECT_EQ(peer.connections(), 3);
}

TEST_F(TcpLink, BytesAfterAReplyFrameNeverAnswerTheNextTelegram) {
  // The first reply frame is 3 bytes long and 4 more bytes follow it in the same send; the second
  // transact must return the next frame, not those leftover bytes.
  TcpPeer peer({TcpPeer::read(4), TcpPeer::send(std::string("\x03\x41\x42\x86\x03\x99\x99\x35", 8)),
                TcpPeer::read(4), TcpPeer::send("\x03\x43\x44\x8A")});
  connect(peer);
  std::string reply;
  EXPECT_EQ(transact(reply), 0);
  EXPECT_EQ(reply, "\x03\x41\x42\x86");
  EXPECT_EQ(transact(reply), 0);
  EXPECT_EQ(reply, "\x03\x43\x44\x8A");
}
