/*
 * Implements the TCP client declared in socket.h on a non-blocking IPv4 socket. Because the
 * descriptor never blocks, connect, send and receive each wait through poll_one, a ppoll with a
 * microsecond time-out. Every failure stores errno in error_ for last_error, or ETIMEDOUT when a
 * wait expires. fd_ is -1 whenever no connection is open, and send and receive then report
 * ENOTCONN.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool resolve_ipv4(const std::string& host, std::uint32_t& address) {
  // Whitespace is refused before the lookup.
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  // Only the first result is used. The AF_INET hint makes ai_addr a sockaddr_in.
  address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return true;
}

namespace {

// Polls one descriptor; 1 ready, 0 time-out, -1 error.
int poll_one(int fd, short events, std::uint64_t timeout_us) {
  pollfd p{fd, events, 0};
  // Microseconds are split into seconds and nanoseconds: 1500000 µs becomes 1 s plus 500000000 ns.
  timespec ts{static_cast<time_t>(timeout_us / 1000000u), static_cast<long>(timeout_us % 1000000u) * 1000L};
  for (;;) {
    int n = ::ppoll(&p, 1, &ts, nullptr);
    // An interrupted wait is retried with the same timespec.
    if (n < 0 && errno == EINTR) continue;
    // revents is not inspected, so error or hang-up conditions also return 1, and the following
    // call reports them.
    if (n <= 0) return n;
    return 1;
  }
}

bool finish_connect(int fd, std::uint32_t timeout_ms, int& error) {
  // The value is widened to 64 bits before multiplying, so a large millisecond value cannot
  // overflow.
  if (poll_one(fd, POLLOUT, std::uint64_t{timeout_ms} * 1000u) != 1) {
    error = ETIMEDOUT;
    return false;
  }
  socklen_t len = sizeof error;
  // Once the socket is writable, SO_ERROR holds the outcome of the connect; 0 means connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  return error == 0;
}

}  // namespace

bool TcpClient::connect(std::uint32_t address, std::uint16_t port, std::uint32_t timeout_ms) {
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  // error_ is cleared so a connect that completes at once leaves no stale error.
  error_ = 0;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (!ok) {
    error_ = errno;
    // EINPROGRESS is the normal reply of a non-blocking connect; any other errno fails
    // immediately.
    ok = error_ == EINPROGRESS && finish_connect(fd, timeout_ms, error_);
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long TcpClient::send(const void* data, std::size_t size, std::uint32_t timeout_ms) {
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return -1;
  }
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE return instead of a SIGPIPE signal.
    ssize_t n = ::send(fd_, p + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    error_ = errno;
    if (error_ == EINTR) continue;
    if (error_ != EAGAIN && error_ != EWOULDBLOCK) return -1;
    // The time-out applies to each wait, not to the whole send, so every stall may take up to
    // timeout_ms again.
    if (poll_one(fd_, POLLOUT, std::uint64_t{timeout_ms} * 1000u) != 1) {
      error_ = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<long>(sent);
}

TcpClient::Receive TcpClient::receive(void* buffer, std::size_t size, std::uint64_t timeout_us,
                                      std::size_t& received) {
  received = 0;
  if (fd_ < 0) {
    error_ = ENOTCONN;
    return Receive::Error;
  }
  int ready = poll_one(fd_, POLLIN, timeout_us);
  if (ready == 0) return Receive::Timeout;
  if (ready < 0) {
    error_ = errno;
    return Receive::Error;
  }
  // MSG_DONTWAIT keeps the call from blocking. If the data was taken after the poll, the resulting
  // EAGAIN is reported as Timeout.
  ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
  if (n < 0) {
    error_ = errno;
    return (error_ == EAGAIN || error_ == EWOULDBLOCK) ? Receive::Timeout : Receive::Error;
  }
  received = static_cast<std::size_t>(n);
  // Zero bytes means the peer closed only when size > 0; a zero-size buffer yields Data with
  // received 0.
  return n == 0 && size > 0 ? Receive::Closed : Receive::Data;
}

bool TcpClient::discard_input() {
  if (fd_ < 0) return false;
  char scrap[512];
  for (;;) {
    // The loop drains until EAGAIN (true) or end of stream (false); any other error also returns
    // false.
    ssize_t n = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace plat
