/*
 * Implements the serial port functions on POSIX terminals. Port names are symbolic links in
 * ports_dir() with an owner record beside each; a link whose recorded creator has ended reads as
 * no port. SerialDevice::open() takes an flock, saves the termios settings, sets TIOCEXCL and
 * switches to raw non-blocking mode, and close() undoes these in reverse. set_line() and
 * get_line() translate SerialLine through the speed table and flag helpers. wait_for() polls the
 * device together with a Waker's eventfd, so another thread can cut a wait short.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>
#include <utility>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace plat {

namespace {

// The record of a port link's creator, as "<pid> <start time>".
std::string owner_record(const std::string& link) { return link + ".owner"; }

// True when the link has a creator's record and that process has ended. A
// link made by hand (a real adapter) has none and lives as long as it stands.
bool creator_ended(const std::string& link) {
  ProcessIdentity creator;
  std::istringstream text(read_file(owner_record(link)).value_or(""));
  // A missing or unparsable record gives false, so such a link stays alive.
  return (text >> creator.pid >> creator.start_time) && !process_running(creator);
}

// The device a link names; "" when it is no link.
std::string link_target(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink() does not add a NUL, so `n` gives the length; a result filling the whole buffer may
  // be truncated and reads as no link.
  return n > 0 && static_cast<std::size_t>(n) < sizeof target ? std::string(target, static_cast<std::size_t>(n)) : "";
}

}  // namespace

std::string serial_device_path(unsigned com_number) {
  std::string link = join_path(ports_dir(), "COM" + std::to_string(com_number));
  struct stat st{};
  // lstat() finds the link even when its target is gone, and it is used unless its creator has
  // ended. Without a link, COMn maps to /dev/ttyS(n-1), with COM0 also mapping to ttyS0.
  if (::lstat(link.c_str(), &st) == 0) return creator_ended(link) ? std::string() : link;
  return "/dev/ttyS" + std::to_string(com_number == 0 ? 0 : com_number - 1);
}

bool link_serial_port(const std::string& com_name, const std::string& device) {
  const std::string link = join_path(ports_dir(), com_name);
  const ProcessIdentity creator = current_process();
  ::unlink(link.c_str());
  return write_file_atomic(owner_record(link),
                           std::to_string(creator.pid) + " " + std::to_string(creator.start_time) + "\n") &&
         ::symlink(device.c_str(), link.c_str()) == 0;
}

void unlink_serial_port(const std::string& com_name, const std::string& device) {
  const std::string link = join_path(ports_dir(), com_name);
  // A link that now names another device belongs to a later creator and stays.
  if (link_target(link) != device) return;
  ::unlink(link.c_str());
  ::unlink(owner_record(link).c_str());
}

SerialProbe probe_serial_device(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // EBUSY is what an open of a TIOCEXCL-held terminal gets; any other failure reads as missing.
  if (fd < 0) return errno == EBUSY ? SerialProbe::InUse : SerialProbe::Missing;
  SerialProbe result = SerialProbe::Available;
  if (!::isatty(fd)) result = SerialProbe::Missing;
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) result = SerialProbe::InUse;
  ::close(fd);  // also releases the flock
  return result;
}

// ---- Waker ----

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() {
  std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which stays readable until clear(); the write's result is not
  // checked.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Waker::clear() {
  std::uint64_t value = 0;
  // Reading resets the counter to zero. With no wake pending, the non-blocking read just fails.
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

// ---- speeds ----

namespace {

struct SpeedEntry {
  std::uint32_t baud;
  speed_t code;
};

// Only these bauds are accepted by set_line(); get_line() reports 0 for a speed code not listed
// here.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speed_code(std::uint32_t baud, speed_t& code) {
  for (const auto& e : kSpeeds) {
    if (e.baud == baud) {
      code = e.code;
      return true;
    }
  }
  return false;
}

std::uint32_t speed_baud(speed_t code) {
  for (const auto& e : kSpeeds) {
    if (e.code == code) return e.baud;
  }
  return 0;
}

tcflag_t size_flag(std::uint8_t bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // Anything outside 5..7 maps to CS8, though set_line() refuses such values before this.
    default: return CS8;
  }
}

std::uint8_t size_bits(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

tcflag_t parity_flags(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'E': return PARENB;
    case 'O': return PARENB | PARODD;
    // CMSPAR makes the parity bit fixed: with PARODD it is always 1 (mark), without it always 0
    // (space).
    case 'M': return PARENB | PARODD | CMSPAR;
    case 'S': return PARENB | CMSPAR;
    default: return 0;
  }
}

char parity_letter(tcflag_t cflag) {
  if (!(cflag & PARENB)) return 'N';
  if (cflag & CMSPAR) return (cflag & PARODD) ? 'M' : 'S';
  return (cflag & PARODD) ? 'O' : 'E';
}

void modem_line(int fd, int bit, bool on) {
  if (fd >= 0) ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

long io_result(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  // EINTR counts as "would block", so the caller waits and retries instead of treating the line as
  // gone.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  return -2;
}

}  // namespace

std::uint32_t serial_control_flags(const SerialLine& line) {
  tcflag_t flags = size_flag(line.data_bits) | parity_flags(line.parity);
  // Only the value 2 sets CSTOPB; every other value gives one stop bit.
  if (line.stop_bits == 2) flags |= CSTOPB;
  return flags;
}

// ---- SerialDevice ----

struct SerialDevice::Saved {
  termios settings{};
};

SerialDevice::SerialDevice() = default;
SerialDevice::~SerialDevice() { close(); }

bool SerialDevice::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  auto saved = std::make_unique<Saved>();
  // tcgetattr() fails for a non-terminal, so such files are refused too. On any failure the
  // descriptor is closed, which also drops the flock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::tcgetattr(fd, &saved->settings) != 0 ||
      ::ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    return false;
  }
  termios raw = saved->settings;
  ::cfmakeraw(&raw);
  // CLOCAL ignores modem status lines and CREAD enables the receiver; hardware flow control is
  // turned off.
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  raw.c_iflag |= INPCK;
  // With VMIN and VTIME both 0, read() returns at once with whatever is queued.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  saved_ = std::move(saved);
  return true;
}

void SerialDevice::close() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIOFLUSH);
  if (saved_) ::tcsetattr(fd_, TCSANOW, &saved_->settings);
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // also releases the flock
  fd_ = -1;
  saved_.reset();
}

bool SerialDevice::set_line(const SerialLine& line) {
  speed_t code{};
  if (fd_ < 0 || !speed_code(line.baud, code) || line.data_bits < 5 || line.data_bits > 8) return false;
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return false;
  ::cfsetispeed(&t, code);
  ::cfsetospeed(&t, code);
  // Every size, parity and stop-bit flag is cleared first, so no bit of the old setting survives.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= serial_control_flags(line);
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialDevice::get_line(SerialLine& line) const {
  termios t{};
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return false;
  // The output speed is reported; set_line() always sets both directions to the same speed.
  line.baud = speed_baud(::cfgetospeed(&t));
  line.data_bits = size_bits(t.c_cflag);
  line.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  line.parity = parity_letter(t.c_cflag);
  return true;
}

long SerialDevice::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return -2;
  ssize_t n = ::read(fd_, buffer, size);
  // A raw non-blocking line reads 0 when nothing is there; a hang-up shows in
  // wait_readable() or as EIO.
  if (n == 0 && size > 0) return -1;
  return io_result(n);
}

long SerialDevice::write(const void* data, std::size_t size) {
  if (fd_ < 0) return -2;
  return io_result(::write(fd_, data, size));
}

std::size_t SerialDevice::input_pending() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t SerialDevice::output_pending() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void SerialDevice::purge_input() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

void SerialDevice::purge_output() {
  if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

SerialDevice::Wait SerialDevice::wait_readable(std::uint32_t timeout_ms, const Waker& waker) const {
  return wait_for(POLLIN, timeout_ms, waker);
}

SerialDevice::Wait SerialDevice::wait_writable(std::uint32_t timeout_ms, const Waker& waker) const {
  return wait_for(POLLOUT, timeout_ms, waker);
}

SerialDevice::Wait SerialDevice::wait_for(short events, std::uint32_t timeout_ms, const Waker& waker) const {
  if (fd_ < 0) return Wait::HungUp;
  pollfd fds[2] = {{fd_, events, 0}, {waker.fd(), POLLIN, 0}};
  // Timeouts above INT_MAX wait without limit, and 0 polls once.
  int timeout = timeout_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(timeout_ms);
  // When the eventfd could not be made, only the device is polled.
  int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, timeout);
  // An interrupted poll reads as a timeout, so callers simply wait again.
  if (n < 0) return errno == EINTR ? Wait::Timeout : Wait::HungUp;
  if (n == 0) return Wait::Timeout;
  // A pending wake wins over device readiness and keeps winning until Waker::clear().
  if (fds[1].revents & POLLIN) return Wait::Woken;
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Wait::HungUp;
  return Wait::Ready;
}

void SerialDevice::set_dtr(bool on) { modem_line(fd_, TIOCM_DTR, on); }
void SerialDevice::set_rts(bool on) { modem_line(fd_, TIOCM_RTS, on); }

void SerialDevice::set_break(bool on) {
  if (fd_ >= 0) ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

}  // namespace plat
