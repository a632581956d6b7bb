#pragma once
// TCP client sockets: IPv4 name lookup with getaddrinfo, connects bounded by
// a time-out, sends that never raise SIGPIPE and receives with a time-out.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Resolves a host name or dotted IPv4 address to its first IPv4 address
// (network byte order). False when it is neither.
bool resolve_ipv4(const std::string& host, std::uint32_t& address);

class TcpClient {
 public:
  enum class Receive { Data, Closed, Timeout, Error };

  TcpClient() = default;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient() { close(); }

  // Connects to `address` (network byte order) and `port` within
  // `timeout_ms`. Closes an earlier connection first. False on failure;
  // last_error() tells why.
  bool connect(std::uint32_t address, std::uint16_t port, std::uint32_t timeout_ms);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Sends all of `data`; a peer that stops reading makes it fail after
  // `timeout_ms`. Bytes sent, or -1.
  long send(const void* data, std::size_t size, std::uint32_t timeout_ms);
  // Waits up to `timeout_us` for data and receives at most `size` bytes.
  Receive receive(void* buffer, std::size_t size, std::uint64_t timeout_us, std::size_t& received);
  // Drops what has already arrived. False when the peer has closed.
  bool discard_input();

  // The errno of the last failure.
  int last_error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace plat
