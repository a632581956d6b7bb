#pragma once
// The host's side of the line for the simulator's tests: a loopback TCP
// client or the slave of a pseudo-terminal, with reads bounded in time.
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  bool connect_tcp(std::uint16_t port);
  // Opens a serial device (raw) at `baud`, 8 data bits, or 7 with odd parity.
  bool open_serial(const std::string& path, unsigned baud, bool seven_odd = false);
  bool set_speed(unsigned baud);
  void close_now();

  bool send(const Bytes& bytes);
  bool send(const std::string& text) { return send(Bytes(text.begin(), text.end())); }
  // Reads exactly `count` bytes or what came within `timeout_ms`.
  Bytes read_exact(std::size_t count, int timeout_ms);
  // Reads until `terminator` (included) or the time-out.
  std::string read_line(char terminator, int timeout_ms);
  // Reads whatever comes until the line stays quiet for `quiet_ms`.
  Bytes read_until_quiet(int quiet_ms, int limit_ms);
  // True when the peer closed the connection within `timeout_ms`.
  bool peer_closed(int timeout_ms);

 private:
  int fd_ = -1;
};

// A request frame around a payload: L, payload, sum, then `zeros` zero bytes.
Bytes frame(const Bytes& payload, int zeros = 0);
// The payload of a reply frame; empty when the frame is not intact.
Bytes payload_of(const Bytes& frame);

}  // namespace simtest
