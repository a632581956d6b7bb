#pragma once
// A raw HTTP connection on loopback, for requests and pacing that no
// ordinary client produces: any bytes, sent as slowly as a test likes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace xmldatest {

class RawHttp {
 public:
  enum class Receive { Data, Closed, Timeout };

  // Connects from the loopback address `source` (any of 127.0.0.0/8), so a
  // test can be several clients at several addresses.
  explicit RawHttp(int port, const char* source = "127.0.0.1") {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval connectTime{3, 0};  // a connect waits at most this long
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &connectTime, sizeof connectTime);
    connected_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawHttp() {
    if (socket_ >= 0) ::close(socket_);
  }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return connected_; }

  // False when the server no longer takes the bytes (it closed or reset,
  // or took nothing for 10 s).
  bool send(std::string_view data) {
    while (connected_ && !data.empty()) {
      pollfd entry{socket_, POLLOUT, 0};
      if (::poll(&entry, 1, 10000) <= 0) return false;
      ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads until the server closes the connection or `timeout` passes;
  // true when it closed.
  bool readUntilClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
      if (receive(100) == Receive::Closed) return true;
    return false;
  }

  // Takes what has arrived, without waiting.
  void readAvailable() {
    while (receive(0) == Receive::Data) {
    }
  }

  // Reads until one whole reply (head and Content-Length body) is there, or
  // `timeout` passes.
  bool readReply(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!hasWholeReply() && std::chrono::steady_clock::now() < end)
      if (receive(100) == Receive::Closed) break;
    return hasWholeReply();
  }

  const std::string& received() const { return received_; }
  // The status of the first reply received, 0 before one came.
  int status() const {
    return received_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(received_.c_str() + 9) : 0;
  }

 private:
  // Waits up to `timeoutMs` for data and appends what came.
  Receive receive(int timeoutMs) {
    if (!connected_) return Receive::Closed;
    pollfd entry{socket_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return Receive::Timeout;
    char buffer[16384];
    ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Receive::Timeout;
    return n > 0 ? Receive::Data : Receive::Closed;
  }

  bool hasWholeReply() const {
    std::size_t headEnd = received_.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::size_t length = received_.find("Content-Length: ");
    std::size_t body = length < headEnd ? std::strtoul(received_.c_str() + length + 16, nullptr, 10) : 0;
    return received_.size() >= headEnd + 4 + body;
  }

  int socket_ = -1;
  bool connected_ = false;
  std::string received_;
};

}  // namespace xmldatest
