/*
 * Runs a loopback TCP server on its own thread that plays the same step script to each accepted
 * client in turn and appends every byte it reads to a mutex-guarded buffer. The constructor binds
 * the listener and starts the thread. serve accepts clients one at a time and hands each to
 * run_script. Every wait also watches the read end of a pipe, so the destructor's single write to
 * that pipe ends whatever wait is in progress before it joins the thread.
 */
#include "commlib/tests/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testfix {

namespace {

// Limit on each one-byte wait inside a Read or ReadUntil step; a client that goes silent ends that
// connection instead of blocking the thread.
constexpr int kReadLimitMs = 5000;

// The address is value-initialised, so the port is zero and the kernel chooses a free one;
// getsockname then reads back the chosen port. On any failure the socket is closed and -1 is
// returned.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TcpPeer::TcpPeer(std::vector<Step> script) : script_(std::move(script)) {
  listener_ = listen_loopback(port_);
  // If either setup step fails, no thread is started and port_ keeps whatever listen_loopback left
  // in it.
  if (listener_ < 0 || ::pipe(stop_pipe_) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

TcpPeer::~TcpPeer() {
  if (stop_pipe_[1] >= 0) {
    // One byte makes the pipe's read end readable, and every poll in serve and run_script watches
    // it, so the thread leaves its loop and join returns.
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TcpPeer::received() const {
  std::lock_guard guard(lock_);
  return received_;
}

// The listener is closed at once, so at that moment nothing is listening on the returned port and
// a connect to it is refused.
std::uint16_t TcpPeer::refused_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// True when fd is readable; false on time-out or a stop request.
bool TcpPeer::wait_readable(int fd, int timeout_ms) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  int n = ::poll(p, 2, timeout_ms);
  // A stop request wins even when fd is also ready. POLLHUP and POLLERR count as readable so that
  // the following recv reports the close or the error.
  return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

void TcpPeer::serve() {
  // No time-out: between clients the thread sleeps until a connection arrives or a stop is
  // requested.
  while (wait_readable(listener_, -1)) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    run_script(fd);
    ::close(fd);
  }
}

void TcpPeer::run_script(int fd) {
  for (const Step& step : script_) {
    switch (step.kind) {
      case Step::Kind::Read:
      case Step::Kind::ReadUntil: {
        std::size_t got = 0;
        for (;;) {
          // A Read of n stops after exactly n bytes, so a count of 0 reads nothing.
          if (step.kind == Step::Kind::Read && got >= step.count) break;
          char c;
          if (!wait_readable(fd, kReadLimitMs) || ::recv(fd, &c, 1, 0) != 1) return;
          ++got;
          std::lock_guard guard(lock_);
          received_ += c;
          // The terminator is compared after it has been stored, so it is part of received().
          if (step.kind == Step::Kind::ReadUntil && c == step.bytes[0]) break;
        }
        break;
      }
      case Step::Kind::Send:
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
        break;
      case Step::Kind::Pause: {
        pollfd p{stop_pipe_[0], POLLIN, 0};
        // A pause ends early only on a stop request, and in that case the connection is dropped.
        if (::poll(&p, 1, static_cast<int>(step.ms)) > 0) return;
        break;
      }
      case Step::Kind::Close:
        return;
    }
  }
  // Silent until the client closes or the peer stops.
  char scrap[256];
  for (;;) {
    if (!wait_readable(fd, -1)) return;
    ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
    // A result of 0 means the client closed its end.
    if (n <= 0) return;
    std::lock_guard guard(lock_);
    received_.append(scrap, static_cast<std::size_t>(n));
  }
}

}  // namespace testfix
