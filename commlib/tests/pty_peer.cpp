/*
 * Backs the test peer with a Linux pseudo-terminal pair. The constructor opens the pair, makes the
 * master non-blocking, sets the terminal side raw at 1200 baud, and links the COMn name to it.
 * send, receive and drain move bytes through the master with poll-based deadlines, and
 * line_settings reads the terminal side's termios back. When openpty fails, master_ and slave_ are
 * -1, and each byte method stops once master_ is -1, so a failed or hung-up peer neither sends nor
 * receives. The destructor hangs up, closes the terminal side, and unlinks only if a link was
 * made.
 */
#include "commlib/tests/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/serial.h"

namespace testfix {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll returns at once. A negative timeout would make
// poll wait forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Maps termios speed codes back to numbers; any code not listed gives 0.
std::uint32_t baud_of(speed_t code) {
  switch (code) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

}  // namespace

PtyPeer::PtyPeer(unsigned com_number) {
  char name[128] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    // Both descriptors are marked -1, so ok() reports false and nothing is closed later.
    master_ = slave_ = -1;
    return;
  }
  device_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B1200);
  ::cfsetospeed(&t, B1200);
  ::tcsetattr(slave_, TCSANOW, &t);
  const std::string com_name = "COM" + std::to_string(com_number);
  // link_ is set only when linking succeeds, and the destructor uses it to decide whether to
  // unlink.
  if (plat::link_serial_port(com_name, device_)) link_ = plat::join_path(plat::ports_dir(), com_name);
}

PtyPeer::~PtyPeer() {
  hang_up();
  if (slave_ >= 0) ::close(slave_);
  if (!link_.empty()) plat::unlink_serial_port(plat::base_name(link_), device_);
}

bool PtyPeer::send(std::string_view bytes, std::uint32_t timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!bytes.empty() && master_ >= 0) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A full master (EAGAIN), an interrupted write or a zero-byte write waits for room until the
    // deadline. Any other error fails the send.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  }
  return bytes.empty();
}

std::string PtyPeer::receive(std::size_t count, std::uint32_t timeout_ms) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (got.size() < count && master_ >= 0) {
    // Never asks for more than is still missing, so no bytes beyond count are consumed.
    ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // On an error or timeout, what arrived so far is returned, which may be short.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
  }
  return got;
}

std::string PtyPeer::drain(std::uint32_t quiet_ms) {
  std::string got;
  char buffer[4096];
  // The round cap bounds the loop if data keeps coming. Each round waits at most quiet_ms for
  // more.
  for (int rounds = 0; rounds < 10000 && master_ >= 0; ++rounds) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet_ms)) <= 0) break;
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

PtyLine PtyPeer::line_settings() const {
  termios t{};
  // On failure a default PtyLine comes back: baud 0, parity N, and data and stop bits 0.
  if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return {};
  PtyLine line;
  line.baud = baud_of(::cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5: line.data_bits = 5; break;
    case CS6: line.data_bits = 6; break;
    case CS7: line.data_bits = 7; break;
    default: line.data_bits = 8; break;
  }
  if (t.c_cflag & PARENB) {
    // CMSPAR selects mark or space parity, and PARODD then picks mark.
    if (t.c_cflag & CMSPAR) line.parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    else line.parity = (t.c_cflag & PARODD) ? 'O' : 'E';
  }
  line.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return line;
}

void PtyPeer::hang_up() {
  // Only the master closes; slave_ stays open until the destructor.
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

}  // namespace testfix
