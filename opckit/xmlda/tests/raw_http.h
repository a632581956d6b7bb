#pragma once
// A raw HTTP connection on loopback, for requests and pacing that no
// ordinary client produces: any bytes, sent as slowly as a test likes.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace xmldatest {

class RawHttp {
 public:
  explicit RawHttp(int port) {
    std::uint32_t address = 0;
    connected_ = plat::resolve_ipv4("127.0.0.1", address) && tcp_.connect(address, static_cast<std::uint16_t>(port), 3000);
  }

  bool connected() const { return connected_; }

  // False when the server no longer takes the bytes (it closed or reset).
  bool send(std::string_view data) {
    return connected_ && tcp_.send(data.data(), data.size(), 10000) == static_cast<long>(data.size());
  }

  // Reads until the server closes the connection or `timeout` passes;
  // true when it closed.
  bool readUntilClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[16384];
      std::size_t got = 0;
      switch (tcp_.receive(buffer, sizeof buffer, 100000, got)) {
        case plat::TcpClient::Receive::Data: received_.append(buffer, got); break;
        case plat::TcpClient::Receive::Timeout: break;
        case plat::TcpClient::Receive::Closed:
        case plat::TcpClient::Receive::Error: return true;
      }
    }
    return false;
  }

  // Takes what has arrived, without waiting.
  void readAvailable() {
    for (;;) {
      char buffer[16384];
      std::size_t got = 0;
      if (tcp_.receive(buffer, sizeof buffer, 0, got) != plat::TcpClient::Receive::Data) return;
      received_.append(buffer, got);
    }
  }

  // Reads until one whole reply (head and Content-Length body) is there, or
  // `timeout` passes.
  bool readReply(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!hasWholeReply() && std::chrono::steady_clock::now() < end) {
      char buffer[16384];
      std::size_t got = 0;
      auto result = tcp_.receive(buffer, sizeof buffer, 100000, got);
      if (result == plat::TcpClient::Receive::Data) received_.append(buffer, got);
      if (result == plat::TcpClient::Receive::Closed || result == plat::TcpClient::Receive::Error) break;
    }
    return hasWholeReply();
  }

  const std::string& received() const { return received_; }
  // The status of the first reply received, 0 before one came.
  int status() const {
    return received_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(received_.c_str() + 9) : 0;
  }

 private:
  bool hasWholeReply() const {
    std::size_t headEnd = received_.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::size_t length = received_.find("Content-Length: ");
    std::size_t body = length < headEnd ? std::strtoul(received_.c_str() + length + 16, nullptr, 10) : 0;
    return received_.size() >= headEnd + 4 + body;
  }

  plat::TcpClient tcp_;
  bool connected_ = false;
  std::string received_;
};

}  // namespace xmldatest
