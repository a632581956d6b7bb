// The serial side of the link: port strings, opening at a speed, the qTAV
// receive hook, Tlqlink's timed reads with their trace lines, raw reads and
// writes, over real pseudo-terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <mutex>
#include <regex>
#include <string>

#include "commlib/link.h"
#include "commlib/tests/pty_peer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "testsupport/eventually.h"

using commlib::Link;
using commlib::LinkSettings;
using testfix::PtyPeer;

namespace {

using testfix::eventually;

// Both fixtures point the link's read trace file here, and the Tlq tests read it back to count and
// match the trace lines the link wrote.
std::string trace_path() { return plat::join_path(plat::machine_dir(), "srvtlq.trc"); }

// The link is built from timers and ports, so those two are declared first: they are constructed
// before the link and destroyed after it.
struct LinkFixture {
  commlib::TimerSystem timers;
  commlib::SerialPorts ports;
  Link link;
  explicit LinkFixture(LinkSettings::Flavour flavour, std::uint32_t stall_ms = 2000)
      : link(timers, ports, settings(flavour, stall_ms)) {}
  // Static so a test can take the same base settings and change one field before building a second
  // Link, as the trace rotation test does.
  static LinkSettings settings(LinkSettings::Flavour flavour, std::uint32_t stall_ms) {
    LinkSettings s;
    s.flavour = flavour;
    s.read_trace_file = trace_path();
    s.write_stall_ms = stall_ms;
    return s;
  }
};

// PtyPeer{3} stands for COM3, which the link opens as port index 2.
struct QtavSerial : ::testing::Test, LinkFixture {
  PtyPeer peer{3};
  QtavSerial() : LinkFixture(LinkSettings::Flavour::Qtav) {}
};

// Passes 300 ms as write_stall_ms instead of the fixture default of 2000.
struct TlqSerial : ::testing::Test, LinkFixture {
  PtyPeer peer{3};
  TlqSerial() : LinkFixture(LinkSettings::Flavour::Tlq, 300) {}
  // Removing the trace first means each test sees only the lines its own reads wrote; the open
  // must return index 2 for COM3.
  void SetUp() override {
    plat::remove_file(trace_path());
    ASSERT_EQ(link.link_open("COM3", 9600), 2);
  }
  // A missing trace file reads as "", which is what the tests expect when no read timed out.
  std::string trace() { return plat::read_file(trace_path()).value_or(""); }
  // Reads on index 2, ending at '\n', with a bound of 1450 ms and the given shortest line length.
  // The buffer has one spare byte beyond maximum, and the line keeps only the count bytes the link
  // reported.
  int read_raw(std::string& line, std::size_t maximum, std::size_t shortest = 1) {
    std::vector<std::uint8_t> buffer(maximum + 1, 0);
    std::size_t count = 0;
    int rc = link.link_read_raw(2, buffer.data(), maximum, count, '\n', 1450, shortest);
    line.assign(buffer.begin(), buffer.begin() + static_cast<long>(count));
    return rc;
  }
};

// regex_match must cover the whole text, so a match also proves that the trace holds exactly this
// one line. The captured digit is the time-out number, 1 or 2.
const std::regex kTimeoutLine(R"(Read timeout ([12]), WaitTime = 500, System time = \d\d:\d\d:\d\d\n)");

// Each trace line ends in '\n', so the newline count is the line count.
int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(PortStrings, IndexTable) {
  struct Case {
    const char* port;
    int index;
  };
  // Ports COM1 to COM36 map to a zero-based index, in any case ("Com12" gives 11), and digits
  // followed by other characters still count ("COM4x" gives 3). COM0, COM256, COM257 and a bare
  // "COM" give 0, while COM37 gives -19 like any string that does not start with COM.
  const Case cases[] = {
      {"COM1", 0},   {"COM3", 2},    {"COM10", 9},  {"COM36", 35}, {"COM0", 0},         {"COM256", 0},
      {"COM257", 0}, {"COM37", -19}, {"com3", 2},   {"Com12", 11}, {"COM", 0},          {"COM4x", 3},
      {"TCP IP", -19}, {"", -19},    {"CO", -19},   {"LPT1", -19}, {"/dev/ttyS0", -19},
  };
  // The streamed port string names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(commlib::port_string_index(c.port), c.index) << c.port;
}

TEST(PortStrings, TcpIpWithoutHostSwitchOpensNoSerialPort) {
  // A real terminal sits at COM1, so an open that fell back to index 0 would succeed and be caught
  // by the port_is_open(0) check below.
  PtyPeer com1(1);  // COM1 would be this terminal
  LinkFixture f(LinkSettings::Flavour::Qtav);
  // "TCP IP" with no host ever set is refused as a port error, like an out-of-range COM number,
  // and starts no timer thread.
  EXPECT_EQ(f.link.link_open("TCP IP", 9600), commlib::SCALE_ERR_PORT);
  EXPECT_FALSE(f.ports.port_is_open(0));
  EXPECT_EQ(f.link.link_open("COM37", 9600), commlib::SCALE_ERR_PORT);
  EXPECT_FALSE(f.timers.running());
}

// The Qtav flavour opens at 8 data bits, odd parity and 1 stop bit. Closing stops the timer thread
// and leaves the peer's line at 1200 baud.
TEST_F(QtavSerial, OpensAtTheSpeedWithEightDataBitsOddParityAndTheTimerThread) {
  EXPECT_EQ(link.link_open("COM3", 19200), 2);
  EXPECT_EQ(link.link_is_serial(), 1);
  EXPECT_TRUE(timers.running());
  EXPECT_EQ(peer.line_settings().baud, 19200u);
  plat::SerialLine line = ports.port_line(2);
  EXPECT_EQ(line.data_bits, 8);
  EXPECT_EQ(line.parity, 'O');
  EXPECT_EQ(line.stop_bits, 1);
  EXPECT_EQ(link.link_get_baud(), 19200u);
  EXPECT_EQ(link.link_set_baud(4800), 0);
  EXPECT_EQ(peer.line_settings().baud, 4800u);
  EXPECT_EQ(link.link_get_baud(), 4800u);
  EXPECT_EQ(link.link_break(), 0);
  link.link_close();
  EXPECT_FALSE(timers.running());
  EXPECT_FALSE(ports.port_is_open(2));
  EXPECT_EQ(peer.line_settings().baud, 1200u);
}

TEST_F(QtavSerial, MissingPortIsRefused) {
  std::string missing = plat::join_path(plat::ports_dir(), "COM9");
  // A port entry that points to a device which does not exist must fail the open without starting
  // the timer thread.
  ASSERT_EQ(::symlink("/nonexistent/tty", missing.c_str()), 0);
  EXPECT_EQ(link.link_open("COM9", 9600), commlib::SCALE_ERR_PORT);
  EXPECT_FALSE(timers.running());
}

TEST_F(QtavSerial, ReceiveHookGetsEveryByteInOrder) {
  // The test thread polls got while the hook fills it, so both sides take this lock.
  std::mutex lock;
  std::string got;
  link.set_receive_hook([&](std::uint8_t byte) {
    std::lock_guard guard(lock);
    got += static_cast<char>(byte);
  });
  ASSERT_EQ(link.link_open("COM3", 9600), 2);
  std::string frame = "\x06\x01\x09\x0A\x00\x1A\x2A";
  ASSERT_TRUE(peer.send(frame));
  ASSERT_TRUE(peer.send("second"));
  // Waits until every byte of both sends has reached the hook; 6 is the length of "second".
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return got.size() >= frame.size() + 6;
  }));
  std::lock_guard guard(lock);
  EXPECT_EQ(got, frame + "second");
}

TEST_F(QtavSerial, TransactGoesThroughTheInstalledEngine) {
  ASSERT_EQ(link.link_open("COM3", 9600), 2);
  std::uint8_t reply[256] = {};
  const std::uint8_t telegram[] = {2, 1, 3};
  // With no serial engine installed, a transact returns -1.
  EXPECT_EQ(link.link_transact(reply, sizeof reply, telegram, 3, 450), -1);
  // The installed engine writes the telegram length into reply[0], so the result of 3 proves the
  // link passed the telegram through to it.
  link.set_serial_transact([](std::uint8_t* r, std::size_t, const std::uint8_t*, std::size_t n, std::uint32_t) {
    r[0] = static_cast<std::uint8_t>(n);
    return 0;
  });
  EXPECT_EQ(link.link_transact(reply, sizeof reply, telegram, 3, 450), 0);
  EXPECT_EQ(reply[0], 3);
}

TEST_F(QtavSerial, WriteRawSendsEverythingAndAClosedPortFailsAtOnce) {
  const std::uint8_t none[] = {1};
  // Writing on index 0 before any open fails at once with -1.
  EXPECT_EQ(link.serial_write_all(0, none, 1), -1);
  ASSERT_EQ(link.link_open("COM3", 9600), 2);
  std::string data(10 * 1024, 'q');
  std::string got;
  // The reader drains the peer while the 10 KiB write is under way, and it gives up after 10000
  // ms.
  std::thread reader([&] { got = peer.receive(data.size(), 10000); });
  std::size_t written = 0;
  EXPECT_EQ(link.link_write_raw(2, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), written), 0);
  reader.join();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(got.size(), data.size());
}

// The Tlq flavour differs from Qtav in using 7 data bits; parity stays odd.
TEST_F(TlqSerial, OpensAtTheSpeedWithSevenDataBits) {
  EXPECT_EQ(peer.line_settings().baud, 9600u);
  EXPECT_EQ(peer.line_settings().stop_bits, 1);
  EXPECT_EQ(ports.port_line(2).data_bits, 7);
  EXPECT_EQ(ports.port_line(2).parity, 'O');
}

TEST_F(TlqSerial, RawReadEndsAtTheTerminator) {
  ASSERT_TRUE(peer.send("N    +12.5 g\r\nrest"));
  std::string line;
  // The read stops at the '\n' and leaves "rest" unread; a read that ended at its terminator
  // writes no trace line.
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "N    +12.5 g\r\n");
  EXPECT_EQ(trace(), "");
}

TEST_F(TlqSerial, RawReadEndsAtTheMaximumWithResultOne) {
  ASSERT_TRUE(peer.send("0123456789"));
  std::string line;
  // Reaching the maximum of 4 before any terminator gives result 1, not 0.
  EXPECT_EQ(read_raw(line, 4), 1);
  EXPECT_EQ(line, "0123");
}

TEST_F(TlqSerial, RawReadTimeOutLeavesExactlyOneTraceLine) {
  ASSERT_TRUE(peer.send("ab"));
  std::string line;
  // Only "ab" comes and no terminator follows, so the byte wait runs out: the result is 1, the
  // data is kept, and one trace line carries time-out 1.
  EXPECT_EQ(read_raw(line, 22), 1);
  EXPECT_EQ(line, "ab");
  std::string text = trace();
  EXPECT_EQ(count_lines(text), 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, kTimeoutLine)) << text;
  EXPECT_EQ(m[1], "1");
}

// The wait of a silent line lasts its whole time-out and leaves one trace
// line; a byte that comes later is read by the next read.
TEST_F(TlqSerial, ATimedOutReadWaitsItsTimeOutAndTracesOnce) {
  std::uint8_t byte = 0;
  const std::uint64_t start = plat::monotonic_ms();
  // The silent single-byte read returns only after at least kReadByteMs has passed.
  EXPECT_EQ(link.serial_read_timed(2, &byte, 1), commlib::SCALE_ERR_READ_TIMEOUT_1);
  EXPECT_GE(plat::monotonic_ms() - start, commlib::kReadByteMs);
  EXPECT_EQ(count_lines(trace()), 1);
  ASSERT_TRUE(peer.send("z"));
  // The late byte is returned as a count of 1 and adds no trace line.
  EXPECT_EQ(link.serial_read_timed(2, &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
  EXPECT_EQ(count_lines(trace()), 1);
}

TEST_F(TlqSerial, TimedReadOfSeveralBytesReportsTheSecondTimeOut) {
  std::uint8_t buffer[4] = {};
  ASSERT_TRUE(peer.send("x"));
  // One of the three requested bytes came, so the result and its trace line both carry time-out 2,
  // while the silent one-byte read that follows carries 1.
  EXPECT_EQ(link.serial_read_timed(2, buffer, 3), commlib::SCALE_ERR_READ_TIMEOUT_2);
  EXPECT_EQ(buffer[0], 'x');
  std::smatch m;
  std::string text = trace();
  ASSERT_TRUE(std::regex_match(text, m, kTimeoutLine)) << text;
  EXPECT_EQ(m[1], "2");
  EXPECT_EQ(link.serial_read_timed(2, buffer, 1), commlib::SCALE_ERR_READ_TIMEOUT_1);
  EXPECT_EQ(count_lines(trace()), 2);
  ASSERT_TRUE(peer.send("yz"));
  EXPECT_EQ(link.serial_read_timed(2, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, buffer + 2), "yz");
}

TEST_F(TlqSerial, TraceFileIsRotatedAtItsLimit) {
  LinkSettings s = LinkFixture::settings(LinkSettings::Flavour::Tlq, 300);
  s.read_trace_limit = 100;
  // The fixture's link is closed so that the second link can open COM3.
  link.link_close();
  Link small(timers, ports, s);
  ASSERT_EQ(small.link_open("COM3", 9600), 2);
  // The file already holds 151 bytes, more than the limit of 100.
  ASSERT_TRUE(plat::write_file_atomic(trace_path(), std::string(150, '#') + "\n"));
  std::uint8_t byte = 0;
  EXPECT_EQ(small.serial_read_timed(2, &byte, 1), commlib::SCALE_ERR_READ_TIMEOUT_1);
  // The old file is moved whole to ".1", all 151 bytes, and the new file holds only the new
  // time-out line.
  EXPECT_EQ(plat::read_file(trace_path() + ".1").value_or("").size(), 151u);
  EXPECT_EQ(count_lines(trace()), 1);
}

TEST_F(TlqSerial, WriteToAHungUpLineEndsWithAShortCount) {
  peer.hang_up();
  std::string data(20 * 1024, 'w');
  std::size_t written = 0;
  // Against a hung-up line the write returns 1 and reports fewer bytes written than the 20 KiB
  // asked.
  EXPECT_EQ(link.link_write_raw(2, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), written), 1);
  EXPECT_LT(written, data.size());
}

// A byte every 100 ms never trips the 500 ms byte time-out; the read still
// ends at its bound (1450 ms plus the wire time of the maximum), without a
// trace line.
TEST_F(TlqSerial, RawReadOfADribblingLineEndsAtItsBound) {
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    // The 40 sends would take about 4 s, so done stops them once the read has returned and join
    // need not wait.
    for (int i = 0; i < 40 && !done; ++i) {
      peer.send("d");
      plat::sleep_ms(100);
    }
  });
  std::string line;
  EXPECT_EQ(read_raw(line, 100), 1);
  done = true;
  dribble.join();
  EXPECT_FALSE(line.empty());
  // Fewer than 30 bytes proves the read ended at its bound and not after all 40 bytes had come.
  EXPECT_LT(line.size(), 30u);
  EXPECT_EQ(trace(), "");
}

// After an exchange that went without its line, what still comes is dropped
// until the line has been quiet; without that mark nothing is dropped.
TEST_F(TlqSerial, SettlingDropsTheRestOfAMissedLine) {
  ASSERT_TRUE(peer.send("kept\n"));
  // With no unsettled mark, settling drops nothing, so "kept\n" is still read in full.
  link.link_settle(200);
  std::string line;
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "kept\n");

  ASSERT_TRUE(peer.send("l"));
  // "ate\n" follows one byte every 60 ms, a shorter gap than the 200 ms passed to link_settle, so
  // the test expects all of "late\n" to be dropped.
  std::thread late([&] {
    for (char c : std::string("ate\n")) {
      plat::sleep_ms(60);
      peer.send(std::string(1, c));
    }
  });
  link.link_mark_unsettled();
  link.link_settle(200);
  late.join();
  ASSERT_TRUE(peer.send("fresh\n"));
  EXPECT_EQ(read_raw(line, 22), 0);
  EXPECT_EQ(line, "fresh\n");
}

// A read told that no line is shorter than 16 characters sleeps while the
// line comes instead of waking for each character; every line still comes
// back whole and on its own: shorter, longer, in pieces, two at once.
struct LineCase {
  const char* name;
  // These pieces are sent 30 ms apart.
  std::vector<std::string> pieces;  // sent 30 ms apart
  std::vector<std::string> lines;   // read one after the other
};
// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class TlqSerialLines : public TlqSerial, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TlqSerialLines, ComeBackWholeWhenReadAsLinesOfAtLeastALength) {
  std::thread sender([&] {
    for (const std::string& piece : GetParam().pieces) {
      peer.send(piece);
      plat::sleep_ms(30);
    }
  });
  for (const std::string& expected : GetParam().lines) {
    std::string line;
    // The maximum is 22 and no line is shorter than 16, yet "ok\r\n" still ends at its terminator
    // with result 0.
    EXPECT_EQ(read_raw(line, 22, 16), 0);
    EXPECT_EQ(line, expected);
  }
  sender.join();
  EXPECT_EQ(trace(), "");
}

// Each instance is named after its case, as in TlqSerialLines/Table.Weight.
INSTANTIATE_TEST_SUITE_P(
    Table, TlqSerialLines,
    ::testing::Values(LineCase{"Weight", {"N    +12.5 g  \r\n"}, {"N    +12.5 g  \r\n"}},
                      LineCase{"Shorter", {"ok\r\n"}, {"ok\r\n"}},
                      LineCase{"Labelled", {"Netto  N    +12.5 g\r\n"}, {"Netto  N    +12.5 g\r\n"}},
                      LineCase{"InPieces", {"N  ", "  +12.", "5 g  \r", "\n"}, {"N    +12.5 g  \r\n"}},
                      LineCase{"TwoAtOnce", {"first\r\nsecond line\r\n"}, {"first\r\n", "second line\r\n"}}),
    [](const auto& param) { return std::string(param.param.name); });

// The sleeps count towards the byte time-out: a line that stops times out
// 500 ms after its last character, not that plus the sleep (at 1200 baud a
// line of 60 characters would sleep half a second), with one trace line.
TEST_F(TlqSerial, ALineThatStopsTimesOutAsWithoutTheSleep) {
  // The line runs at 1200 baud and the read expects at least 60 characters, but only the 3 bytes
  // of "N  " come.
  link.link_set_baud(1200);
  ASSERT_TRUE(peer.send("N  "));
  const std::uint64_t sent = plat::monotonic_ms();
  std::string line;
  EXPECT_EQ(read_raw(line, 100, 60), 1);
  // Measured from the send, so the allowance of 400 ms proves the sleep was not added on top of
  // the byte time-out.
  const std::uint64_t waited = plat::monotonic_ms() - sent;
  EXPECT_EQ(line, "N  ");
  EXPECT_GE(waited, commlib::kReadByteMs);
  EXPECT_LT(waited, commlib::kReadByteMs + 400);
  std::smatch m;
  std::string text = trace();
  ASSERT_TRUE(std::regex_match(text, m, kTimeoutLine)) << text;
  EXPECT_EQ(m[1], "1");
}
