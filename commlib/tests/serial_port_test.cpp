// The serial-port library over real pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "commlib/serial_port.h"
#include "commlib/tests/pty_peer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/serial.h"
#include "testsupport/eventually.h"

using commlib::SerialPorts;
using testfix::PtyLine;
using testfix::PtyPeer;

namespace {

using testfix::eventually;

// Index 2 is the library's number for COM3, the port that PtyPeer{3} links.
constexpr std::uint8_t kCom3 = 2;

// i*7 wraps every 256 bytes, and i/251 shifts each later cycle, so a lost or repeated block
// changes the content. For example, i=1 gives 7 and i=251 gives 222. The bytes include NUL and
// control characters.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Measures CPU time for the whole process, so a spinning library thread shows up even while the
// test thread sleeps.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct SerialPortTest : ::testing::Test {
  // Each test gets its own COM3 peer and a fresh SerialPorts, and SetUp stops the test if the
  // pseudo-terminal could not be made.
  PtyPeer peer{3};
  SerialPorts ports;
  void SetUp() override { ASSERT_TRUE(peer.ok()); }
  // An ASSERT inside this helper returns only from the helper, so the calling test carries on
  // after a failed open.
  void open_configured(std::uint32_t baud = 115200) {
    ports.port_open(kCom3);
    ASSERT_TRUE(ports.port_is_open(kCom3));
    ports.port_set_line(kCom3, baud, 8, 1, 'N', 0);
  }
  // Writes in pieces of at most 1000 bytes because port_write takes a 16-bit count. Partial
  // acceptance advances by what was taken. When nothing is taken, it waits up to 5 s for room, and
  // a failed wait leaves the helper.
  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      std::uint16_t accepted = 0;
      std::size_t piece = std::min<std::size_t>(data.size() - done, 1000);
      ports.port_write(kCom3, reinterpret_cast<const std::uint8_t*>(data.data() + done),
                       static_cast<std::uint16_t>(piece), accepted);
      done += accepted;
      if (accepted == 0) {
        ASSERT_TRUE(ports.port_wait_room(kCom3, 5000));
      }
    }
  }
};

}  // namespace

TEST(SerialPortNames, LinkInPortsFolderElseTtyS) {
  // With no link, the path falls back to /dev/ttyS numbered n-1. Once a peer links COM7, the
  // ports-folder link wins.
  EXPECT_EQ(plat::serial_device_path(7), "/dev/ttyS6");
  EXPECT_EQ(plat::serial_device_path(10), "/dev/ttyS9");
  PtyPeer peer(7);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(plat::serial_device_path(7), plat::join_path(plat::ports_dir(), "COM7"));
}

// A port is only as alive as the process that made it: a link left behind
// by an ended creator reads as missing, even when its terminal now exists
// (another process got it) and is free.
TEST(SerialPortNames, APortWhoseCreatorEndedReadsAsMissing) {
  PtyPeer terminal(8);
  ASSERT_TRUE(terminal.ok());
  const pid_t creator = ::fork();
  // The child links COM6 to the same terminal and exits at once, leaving a link whose creator has
  // ended. _exit keeps the child from running the parent's teardown.
  if (creator == 0) _exit(plat::link_serial_port("COM6", terminal.device()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(creator, &status, 0), creator);
  ASSERT_EQ(status, 0);
  const std::string link = plat::join_path(plat::ports_dir(), "COM6");
  // The link still resolves to a free terminal, so only the check on its creator makes the port
  // read as missing.
  ASSERT_EQ(plat::probe_serial_device(link), plat::SerialProbe::Available);
  EXPECT_EQ(plat::serial_device_path(6), "");
  EXPECT_EQ(plat::probe_serial_device(plat::serial_device_path(6)), plat::SerialProbe::Missing);
  SerialPorts ports;
  ports.port_open(5);
  EXPECT_FALSE(ports.port_is_open(5));
  // The live creator's port opens.
  ports.port_open(7);
  EXPECT_TRUE(ports.port_is_open(7));
  // Made again by a live process, the port is there again.
  ASSERT_TRUE(plat::link_serial_port("COM6", terminal.device()));
  EXPECT_EQ(plat::serial_device_path(6), link);
  plat::unlink_serial_port("COM6", terminal.device());
  // Unlinking brings back the /dev/ttyS fallback.
  EXPECT_EQ(plat::serial_device_path(6), "/dev/ttyS5");
}

TEST(SerialPorts, MissingDeviceAndIndexAbove35DoNotOpen) {
  std::string link = plat::join_path(plat::ports_dir(), "COM5");
  // A dangling link: the link exists but its target does not.
  ASSERT_EQ(::symlink("/nonexistent/tty", link.c_str()), 0);
  SerialPorts ports;
  ports.port_open(4);
  EXPECT_FALSE(ports.port_is_open(4));
  // Index 36 is past the allowed range, reads on it fail, and pending on the unopened port 4 is 0.
  ports.port_open(36);
  EXPECT_FALSE(ports.port_is_open(36));
  std::uint8_t byte = 0;
  EXPECT_FALSE(ports.port_read(36, byte));
  EXPECT_EQ(ports.port_pending(4, 0), 0u);
}

TEST(SerialPorts, PortInUseByAnotherInstanceDoesNotOpen) {
  PtyPeer peer(3);
  // Two SerialPorts objects in one process: the second cannot open a port the first holds, but can
  // once the first closes it.
  SerialPorts first, second;
  first.port_open(kCom3);
  ASSERT_TRUE(first.port_is_open(kCom3));
  second.port_open(kCom3);
  EXPECT_FALSE(second.port_is_open(kCom3));
  first.port_close(kCom3);
  second.port_open(kCom3);
  EXPECT_TRUE(second.port_is_open(kCom3));
}

TEST_F(SerialPortTest, TenKilobytesArriveWholeAndInOrder) {
  open_configured();
  std::string data = pattern(10 * 1024);
  std::string got;
  // Reading runs on its own thread while writing, so the master side keeps draining. Otherwise a
  // full terminal buffer could leave write_all waiting for room.
  std::thread reader([&] { got = peer.receive(data.size(), 10000); });
  write_all(data);
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(SerialPortTest, CallbackSeesReceivedBytesInOrder) {
  open_configured();
  std::mutex lock;
  std::string got;
  std::atomic<int> callbacks{0};
  // got is guarded by lock and the counter is atomic because the callback may run on another
  // thread. On each EV_RXCHAR, it reads every byte then available.
  ports.port_set_event_callback(kCom3, [&](std::uint8_t index, std::uint32_t events) {
    EXPECT_EQ(index, kCom3);
    if (!(events & commlib::EV_RXCHAR)) return;
    ++callbacks;
    ports.port_pending(index, 0);
    std::uint8_t byte = 0;
    std::lock_guard guard(lock);
    while (ports.port_read(index, byte)) got += static_cast<char>(byte);
  });
  std::string data = pattern(3000);
  // The 3000 bytes go in five sends 2 ms apart, the last of 200 bytes, so the data arrives spread
  // out.
  for (std::size_t at = 0; at < data.size(); at += 700) {
    ASSERT_TRUE(peer.send(data.substr(at, 700)));
    plat::sleep_ms(2);
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return got.size() >= data.size();
  }));
  // The final check runs under the lock because the callback may still be running.
  std::lock_guard guard(lock);
  EXPECT_TRUE(got == data);
  EXPECT_GT(callbacks.load(), 0);
}

TEST_F(SerialPortTest, TransmitEmptyReachesTheCallbackOnceTheRingIsEmpty) {
  open_configured();
  std::atomic<std::uint32_t> seen{0};
  ports.port_set_event_callback(kCom3, [&](std::uint8_t, std::uint32_t events) {
    // Events are ORed in, so an EV_TXEMPTY from any callback counts.
    seen |= events;
  });
  write_all("abc");
  EXPECT_EQ(peer.receive(3), "abc");
  EXPECT_TRUE(eventually([&] { return (seen & commlib::EV_TXEMPTY) != 0; }));
  EXPECT_EQ(ports.port_line_errors(kCom3), 0);  // data-received and transmit-empty are not errors
}

TEST_F(SerialPortTest, ReadsWithoutCallbackAreInOrder) {
  open_configured();
  ASSERT_TRUE(peer.send("0123456789"));
  std::string got;
  std::uint8_t byte = 0;
  while (got.size() < 10 && ports.port_read_timed(kCom3, byte, 2000)) got += static_cast<char>(byte);
  EXPECT_EQ(got, "0123456789");
}

TEST_F(SerialPortTest, PendingCountsReceivedBytesAndPurgeDropsThem) {
  open_configured();
  ASSERT_TRUE(peer.send("abcdef"));
  // The count rises as the library takes the bytes in, so it is polled rather than read once.
  // Selector 0 is the receive side here, and 1 is the transmit side in the next test.
  EXPECT_TRUE(eventually([&] { return ports.port_pending(kCom3, 0) == 6; }));
  ports.port_purge(kCom3, 0);
  EXPECT_EQ(ports.port_pending(kCom3, 0), 0u);
  std::uint8_t byte = 0;
  EXPECT_FALSE(ports.port_read(kCom3, byte));
  // Bytes after the purge come through.
  ASSERT_TRUE(peer.send("g"));
  ASSERT_TRUE(ports.port_read_timed(kCom3, byte, 2000));
  EXPECT_EQ(byte, 'g');
}

TEST_F(SerialPortTest, TransmitPurgeEmptiesTheRing) {
  open_configured();
  ports.port_purge(kCom3, 1);
  EXPECT_EQ(ports.port_pending(kCom3, 1), 0u);
  write_all("xyz");
  EXPECT_EQ(peer.receive(3), "xyz");
}

TEST_F(SerialPortTest, TimedReadTimesOutThenGetsALateByte) {
  open_configured();
  std::uint8_t byte = 0;
  std::uint64_t start = plat::monotonic_ms();
  // With nothing sent, a 100 ms read must fail and take at least that long.
  EXPECT_FALSE(ports.port_read_timed(kCom3, byte, 100));
  EXPECT_GE(plat::monotonic_ms() - start, 100u);
  ASSERT_TRUE(peer.send("z"));
  EXPECT_TRUE(ports.port_read_timed(kCom3, byte, 2000));
  EXPECT_EQ(byte, 'z');
}

// A timed read sleeps on the receive event: a byte that comes while it waits
// ends the wait.
TEST_F(SerialPortTest, TimedReadGetsAByteThatComesWhileItWaits) {
  open_configured();
  std::thread late([&] {
    plat::sleep_ms(100);
    peer.send("w");
  });
  std::uint8_t byte = 0;
  EXPECT_TRUE(ports.port_read_timed(kCom3, byte, 5000));
  late.join();
  EXPECT_EQ(byte, 'w');
}

// A Linux pseudo-terminal keeps the speed and stop bits it is given but
// always 8 data bits without parity; those two are checked on the flags the
// line gets.
TEST_F(SerialPortTest, LineSettingsTable) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t bits, stop;
    char parity;
    tcflag_t flags;
    int far_stop_bits;
  };
  // Parity letters are taken in either case, and stop value 2 with 5 data bits gives the 1.5
  // flags. A stop value of 3 or 0 falls back to 1 stop bit, and an unknown parity letter to none.
  const Case cases[] = {
      {9600, 8, 1, 'O', CS8 | PARENB | PARODD, 1},
      {19200, 7, 2, 'e', CS7 | PARENB | CSTOPB, 2},
      {4800, 5, 2, 'm', CS5 | PARENB | PARODD | CMSPAR | CSTOPB, 2},  // 1.5 stop bits on the wire
      {1200, 6, 1, 's', CS6 | PARENB | CMSPAR, 1},
      {2400, 8, 3, 'N', CS8, 1},
      {57600, 8, 0, 'x', CS8, 1},
  };
  ports.port_open(kCom3);
  for (const Case& c : cases) {
    ports.port_set_line(kCom3, c.baud, c.bits, c.stop, c.parity, 0);
    // The far side is read right after each set, so each row sees only its own settings.
    PtyLine far = peer.line_settings();
    EXPECT_EQ(far.baud, c.baud);
    EXPECT_EQ(far.stop_bits, c.far_stop_bits) << c.baud;
    EXPECT_EQ(plat::serial_control_flags({c.baud, c.bits, c.stop, c.parity}), c.flags) << c.baud;
  }
}

TEST_F(SerialPortTest, CloseRestoresTheSettingsAndClearsTheCallback) {
  PtyLine before = peer.line_settings();
  open_configured(19200);
  ports.port_set_line(kCom3, 9600, 7, 2, 'E', 0);
  ports.port_set_event_callback(kCom3, [](std::uint8_t, std::uint32_t) {});
  ports.port_close(kCom3);
  EXPECT_FALSE(ports.port_is_open(kCom3));
  // The settings from before the open come back even after two changes.
  EXPECT_EQ(peer.line_settings(), before);
  ports.port_close(kCom3);  // a second close does nothing
  ports.port_open(kCom3);
  // Setting nullptr returns the previous callback, so nullptr here shows that close cleared it.
  EXPECT_EQ(ports.port_set_event_callback(kCom3, nullptr), nullptr);
}

TEST_F(SerialPortTest, NoBusyLoopAfterTheFarEndHangsUp) {
  // After the hang-up, a pending write and an installed callback must not make a thread spin. CPU
  // time over the 600 ms sleep and the 200 ms read must stay under 0.3 s.
  open_configured();
  ports.port_set_event_callback(kCom3, [](std::uint8_t, std::uint32_t) {});
  write_all("before");
  peer.hang_up();
  std::uint16_t accepted = 0;
  std::string after = pattern(100);
  // The result is not checked; the write only leaves output pending toward a far end that is gone.
  ports.port_write(kCom3, reinterpret_cast<const std::uint8_t*>(after.data()), 100, accepted);
  double cpu_before = cpu_seconds();
  plat::sleep_ms(600);
  std::uint8_t byte = 0;
  EXPECT_FALSE(ports.port_read_timed(kCom3, byte, 200));
  EXPECT_LT(cpu_seconds() - cpu_before, 0.3);  // a spinning thread would burn ~0.8 s
  ports.port_close(kCom3);  // joins both threads
  EXPECT_FALSE(ports.port_is_open(kCom3));
}
