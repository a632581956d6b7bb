/*
 * Implements the two Endpoint kinds on POSIX: a loopback TCP listener holding at most one accepted
 * connection, and a pseudo-terminal master. Each read polls a Waker pipe alongside its
 * descriptors, so wake() from another thread can end a wait early. Writes go through write_all,
 * which loops over partial and would-block writes. The factory functions prepare the descriptors
 * (non-blocking, close-on-exec, and a raw 9600-baud line for the pty) and hand them to the
 * endpoint, whose destructor closes them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/serial.h"
#include "sim/endpoint.h"

namespace sim {

namespace {

// Any speed not listed gives 0, the same value LineSettings reports over TCP.
std::uint32_t baud_of(speed_t s) {
  switch (s) {
    case B300: return 300;
    case B600: return 600;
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

// A pipe that wakes a poll.
class Waker {
 public:
  Waker() {
    // On failure both ends are -1; poll skips negative descriptors, so a read then never wakes
    // early and wake() writes nowhere.
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waker() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fd() const { return fds_[0]; }
  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
  }
  // Empties the non-blocking pipe, so earlier wakes do not keep the next poll returning at once.
  void drain() {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2];
};

// EINTR retries at once; EAGAIN waits up to 100 ms for room and retries, with no overall limit. A
// zero count or any other error returns false. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
bool write_all(int fd, const std::uint8_t* data, std::size_t size, bool socket) {
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class TcpEndpoint final : public Endpoint {
 public:
  TcpEndpoint(int listen_fd, std::uint16_t port) : listen_fd_(listen_fd), port_(port) {}
  ~TcpEndpoint() override {
    drop_connection();
    close(listen_fd_);
  }

  int read(std::uint8_t* buffer, std::size_t size, int timeout_ms) override {
    // The connection descriptor is read under the mutex; when it is -1 only the first two entries
    // are polled.
    pollfd p[3] = {{waker_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn_fd(), POLLIN, 0}};
    const nfds_t count = p[2].fd >= 0 ? 3 : 2;
    // A timeout and a poll error both report that nothing came.
    if (poll(p, count, timeout_ms) <= 0) return 0;
    if (p[0].revents) waker_.drain();
    // A new connection replaces the polled one, which accept_one has closed:
    // reading that descriptor now would fail and drop the new connection.
    if (p[1].revents & POLLIN) {
      accept_one();
      return 0;
    }
    if (count == 3 && p[2].revents) {
      ssize_t n = ::recv(p[2].fd, buffer, size, 0);
      if (n > 0) return static_cast<int>(n);
      // recv returning 0 means the peer closed; that, or a real error, drops the connection and
      // the caller sees 0.
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) drop_connection();
    }
    return 0;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    int fd = conn_fd();
    return fd >= 0 && write_all(fd, data, size, true);
  }

  LineSettings line() const override { return {}; }

  // Under the mutex, so conn_ never changes while conn_fd or accept_one are using it.
  void drop_connection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ >= 0) {
      shutdown(conn_, SHUT_RDWR);
      close(conn_);
      conn_ = -1;
    }
  }

  int connection_count() const override { return accepted_.load(); }
  void wake() override { waker_.wake(); }
  bool is_tcp() const override { return true; }
  std::string where() const override { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t tcp_port() const override { return port_; }

 private:
  int conn_fd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_;
  }
  // TCP_NODELAY sends short telegrams without waiting to coalesce them.
  void accept_one() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // drop_connection takes the mutex itself, so the lock is taken only afterwards; holding it
    // here would deadlock on the non-recursive mutex.
    drop_connection();
    std::lock_guard<std::mutex> lock(mutex_);
    conn_ = fd;
    ++accepted_;
  }

  int listen_fd_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  int conn_ = -1;
  std::atomic<int> accepted_{0};
  Waker waker_;
};

class PtyEndpoint final : public Endpoint {
 public:
  PtyEndpoint(int master, int slave, std::string path, std::string comName)
      : master_(master), slave_(slave), path_(std::move(path)), comName_(std::move(comName)) {}
  ~PtyEndpoint() override {
    // The port link is removed before the descriptors go.
    if (!comName_.empty()) plat::unlink_serial_port(comName_, path_);
    close(slave_);
    close(master_);
  }

  int read(std::uint8_t* buffer, std::size_t size, int timeout_ms) override {
    pollfd p[2] = {{waker_.fd(), POLLIN, 0}, {master_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return 0;
    if (p[0].revents) waker_.drain();
    if (p[1].revents & POLLIN) {
      // The master is non-blocking, so a read that finds nothing returns at once; 0 and errors
      // both report nothing.
      ssize_t n = ::read(master_, buffer, size);
      if (n > 0) return static_cast<int>(n);
    }
    return 0;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    return write_all(master_, data, size, false);
  }

  LineSettings line() const override {
    termios t{};
    LineSettings s;
    // The master sees the termios settings the host put on the slave; the speed comes from the
    // output speed.
    if (tcgetattr(master_, &t) == 0) {
      s.speed = baud_of(cfgetospeed(&t));
      s.parity_odd = (t.c_cflag & PARODD) != 0;
    }
    return s;
  }

  void drop_connection() override {}
  int connection_count() const override { return 1; }
  void wake() override { waker_.wake(); }
  bool is_tcp() const override { return false; }
  std::string where() const override { return path_; }
  std::string device_path() const override { return path_; }

 private:
  int master_;
  int slave_;  // kept open so the master never sees a hang-up between host sessions
  std::string path_;
  std::string comName_;
  Waker waker_;
};

}  // namespace

std::unique_ptr<Endpoint> listen_tcp(std::uint16_t port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  // SO_REUSEADDR lets a restarted simulator bind the same port again at once.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // getsockname reads back the bound port, which is the real one when 0 asked for an ephemeral
  // port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = std::string("listen on 127.0.0.1: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<TcpEndpoint>(fd, ntohs(addr.sin_port));
}

std::unique_ptr<Endpoint> open_pty(const std::string& com_name, std::string* error) {
  // The name is checked before anything is opened, so a bad name leaves nothing to clean up.
  if (!com_name.empty() && !plat::is_plain_file_name(com_name)) {
    if (error) *error = "bad port name: " + com_name;
    return nullptr;
  }
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    if (error) *error = std::string("openpty: ") + std::strerror(errno);
    return nullptr;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Only the master is made non-blocking; the slave stays open but unused.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  termios t{};
  // The host opens the slave in raw mode at 9600 baud until it changes the settings itself.
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  tcsetattr(slave, TCSANOW, &t);
  // When the link fails both descriptors are closed, and errno from the link call supplies the
  // reason.
  if (!com_name.empty() && !plat::link_serial_port(com_name, name)) {
    if (error) *error = "cannot link " + plat::join_path(plat::ports_dir(), com_name) + ": " + std::strerror(errno);
    close(slave);
    close(master);
    return nullptr;
  }
  return std::make_unique<PtyEndpoint>(master, slave, name, com_name);
}

}  // namespace sim
