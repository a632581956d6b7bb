/*
 * Serves as the host end of the line in the simulator tests: a loopback TCP client or an opened
 * serial device, with every read bounded by a deadline on the monotonic clock and poll(). The
 * frame helpers build request frames as a length byte (payload + 1), the payload, and an 8-bit sum
 * of everything before it, and check reply frames in the same layout.
 */
#include "sim/tests/host_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"

namespace simtest {

namespace {

// Any rate not listed, 9600 included, maps to B9600.
speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B9600;
  }
}

}  // namespace

Host::~Host() { close_now(); }

void Host::close_now() {
  if (fd_ >= 0) close(fd_);
  // Reset to -1 so the destructor's later call does not close the descriptor a second time.
  fd_ = -1;
}

bool Host::connect_tcp(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // fd_ keeps a failed socket's -1, and the && skips connect in that case.
  return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool Host::open_serial(const std::string& path, unsigned baud, bool seven_odd) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  // cfmakeraw sets 8 data bits without parity but leaves PARODD, so it is cleared here for the
  // 8-bit case.
  t.c_cflag &= ~PARODD;
  if (seven_odd) t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD;
  cfsetspeed(&t, speed_of(baud));
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool Host::set_speed(unsigned baud) {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  cfsetspeed(&t, speed_of(baud));
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool Host::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    // Partial writes are resumed; a zero or negative return, any error included, fails the whole
    // send.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes Host::read_exact(std::size_t count, int timeout_ms) {
  Bytes out;
  const auto deadline = plat::monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (out.size() < count) {
    const auto now = plat::monotonic_ms();
    if (now >= deadline) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
    std::uint8_t buf[256];
    // Asks for no more than is still missing, so bytes past `count` stay in the descriptor for the
    // next read.
    ssize_t n = read(fd_, buf, std::min(sizeof buf, count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string Host::read_line(char terminator, int timeout_ms) {
  std::string out;
  const auto deadline = plat::monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (out.empty() || out.back() != terminator) {
    const auto now = plat::monotonic_ms();
    if (now >= deadline) break;
    // One byte at a time, so nothing after the terminator is consumed; on a timeout the
    // unterminated text is returned.
    Bytes b = read_exact(1, static_cast<int>(deadline - now));
    if (b.empty()) break;
    out += static_cast<char>(b[0]);
  }
  return out;
}

Bytes Host::read_until_quiet(int quiet_ms, int limit_ms) {
  Bytes out;
  const auto deadline = plat::monotonic_ms() + static_cast<std::uint64_t>(limit_ms);
  while (plat::monotonic_ms() < deadline) {
    // Each round waits up to quiet_ms, and an empty round ends the read. limit_ms is checked only
    // between rounds, so the total can go one round over.
    Bytes b = read_exact(256, quiet_ms);
    if (b.empty()) break;
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

bool Host::peer_closed(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  std::uint8_t b;
  // A readable socket whose peek returns 0 bytes has been closed by the peer; pending data gives
  // false and stays unread.
  return recv(fd_, &b, 1, MSG_PEEK) == 0;
}

Bytes frame(const Bytes& payload, int zeros) {
  // Payload {1,9,30} gives {4,1,9,30,44}: L = 3 + 1, and 4+1+9+30 = 44.
  Bytes f{static_cast<std::uint8_t>(payload.size() + 1)};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (auto b : f) sum += b;
  f.push_back(static_cast<std::uint8_t>(sum));
  f.insert(f.end(), static_cast<std::size_t>(zeros), 0);
  return f;
}

Bytes payload_of(const Bytes& f) {
  // A 12-byte reply passes only with L = 11, which leaves a 10-byte payload.
  if (f.size() < 2 || f.size() != static_cast<std::size_t>(f[0]) + 1) return {};
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < f.size(); ++i) sum += f[i];
  if (static_cast<std::uint8_t>(sum) != f.back()) return {};
  return Bytes(f.begin() + 1, f.end() - 1);
}

}  // namespace simtest
